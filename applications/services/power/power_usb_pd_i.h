// Inside the USB-PD sink: its messages and the pure parts of the protocol
// (message layout, capability parsing, the choice of a contract and the
// request objects), kept apart so that tests can check them on their own.
#pragma once

#include "power_usb_pd.h"

#include <cstddef>
#include <cstdint>

typedef enum : uint32_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

// 40 bytes.
typedef struct {
    PdEventId event;
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t data[32];
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;

// Message types.
typedef enum : uint8_t {
    PdControlGoodCrc = 1,
    PdControlAccept = 3,
    PdControlReject = 4,
    PdControlPing = 5,
    PdControlPsRdy = 6,
    PdControlGetSinkCap = 8,
    PdControlSoftReset = 13,
    PdControlNotSupported = 16,
} PdControlType;

typedef enum : uint8_t {
    PdDataSourceCapabilities = 1,
    PdDataRequest = 2,
    PdDataSinkCapabilities = 4,
} PdDataType;

// The 16-bit message header.
typedef struct {
    uint8_t type;            // bits 4..0
    bool data_role_dfp;      // bit 5
    uint8_t revision;        // bits 7..6
    bool power_role_source;  // bit 8
    uint8_t id;              // bits 11..9
    uint8_t objects;         // bits 14..12
    bool extended;           // bit 15
} PdHeader;

PdHeader pd_header_parse(uint16_t header);
// The size in bytes of the message a header starts: the header and its
// data objects (an extended message's data is padded to whole objects).
size_t pd_message_size(uint16_t header);
// A header the sink sends: power role sink, data role UFP, not extended.
uint16_t pd_header_make(uint8_t type, uint8_t revision, uint8_t id, uint8_t objects);

// The source's power data objects into `caps` (which keeps its CC line and
// passive current); objects that are neither fixed nor programmable supply
// are skipped but count for the positions. False (and `caps` unchanged)
// without objects.
bool pd_msg_parse_capabilities(const uint32_t* objects, size_t count, PowerUsbPdCapability* caps);

// The entry a request for `voltage_mv` at `current_ma` takes: the last fixed
// entry at that voltage with enough current, else the last programmable one
// whose range holds the voltage; -1 when none fits.
int pd_choose_capability(const PowerUsbPdCapability* caps, uint32_t voltage_mv, uint32_t current_ma);

// Request data objects for object `position` (1-based).
uint32_t pd_request_fixed(uint8_t position, uint32_t current_ma);
uint32_t pd_request_pps(uint8_t position, uint32_t voltage_mv, uint32_t current_ma);

// The sink's two objects: 5 V and 9 V fixed at 3 A, USB communications capable.
inline constexpr uint32_t kPdSinkCapabilities[2] = {0x0401912Cu, 0x0402D12Cu};
