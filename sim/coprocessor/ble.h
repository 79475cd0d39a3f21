// The co-processor's BLE side: its GATT server, which keeps the value of
// every characteristic of the five services the device sets up (from their
// Init and Update packs) and confirms each value it has sent with a
// transmit-done; its advertising, connection and pairing state, reported to
// the device by SetStatus; and a phone that the control socket scripts: it
// connects, pairs, reads and writes characteristics, collects notifications
// and speaks raw HTTP through the Nordic UART service.
//
// Runs on the simulator's one event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace coproc {

class ChannelPort;

// The Ble channel's message: a 12-byte header {source, frame type, command,
// padding, service index (16 bits), result, padding, data size (32 bits)}
// and data_size bytes.
enum BleSource : uint8_t { BleSourceSystem = 1, BleSourceService = 2 };
enum BleFrameType : uint8_t { BleFrameTypeRequest = 1, BleFrameTypeResponse = 2 };
enum BleCommand : uint8_t {
    BleCommandInit = 1,
    BleCommandEnable = 2,
    BleCommandDisable = 3,
    BleCommandGetStatus = 4,
    BleCommandSetStatus = 5,
    BleCommandForgetPairing = 6,
    BleCommandSetDeviceName = 7,
};
enum BleServiceCommand : uint8_t { BleServiceCommandInit = 1, BleServiceCommandUpdate = 3 };
enum BleState : uint8_t {
    BleStateReset = 0,
    BleStateReady = 2,
    BleStateAdvertising = 3,
    BleStateConnected = 4,
    BleStateError = 5,
};
enum BlePairing : uint8_t { BlePairingNotPaired = 1, BlePairingPaired = 2 };
constexpr size_t kBleStatusSize = 20;
constexpr size_t kBleAddressSize = 18;

// The final reply of a control command that answers later.
using ChannelDone = std::function<void(bool ok, std::vector<std::string> lines, std::string error)>;

class BleStack {
public:
    explicit BleStack(ChannelPort& port);

    // A message from the device on the Ble channel.
    void on_frame(std::span<const uint8_t> payload);
    // The co-processor starts afresh: the GATT table, advertising and the
    // phone's connection are gone; an operation of the phone fails.
    void reset();
    // Time moved on to `now_us`; the next time something is due.
    void on_time(uint64_t now_us);
    std::optional<uint64_t> next_deadline() const;

    void status_lines(std::vector<std::string>& lines) const;
    // The words after "ble". A command that answers later sets `deferred`
    // and calls `done` once.
    bool command(const std::vector<std::string>& words, std::vector<std::string>& lines, std::string& error,
                 ChannelDone done, bool& deferred);

    // The limits of the link's Ble messages and of the phone's writes.
    static constexpr size_t kHeaderSize = 12;  // of a Ble message
    static constexpr size_t kMessageLimit = 500;
    static constexpr size_t kServiceCount = 5;

private:
    struct Characteristic {
        const char* name;
        size_t capacity;  // 0: sized by the device's first value
        std::vector<uint8_t> value;
    };
    struct Service {
        const char* name;
        const char* alias;  // the word the control commands take
        std::vector<Characteristic> chars;
        bool initialised = false;
    };
    struct Notification {
        uint8_t service, ch;
        std::vector<uint8_t> value;
    };
    // What the phone is doing that answers later: writing the pieces of a
    // value (each confirmed by the device's Update Response) and, for HTTP,
    // collecting the answer from the Nordic UART's TX.
    struct Operation {
        bool http = false;
        uint8_t service = 0, ch = 0;
        std::deque<std::vector<uint8_t>> pieces;
        bool awaiting_ack = false;
        std::vector<uint8_t> answer;
        std::vector<size_t> answer_pieces;
        uint64_t start_us = 0, deadline_us = 0, last_piece_us = 0;
        ChannelDone done;
    };

    void system_frame(uint8_t type, uint8_t command, uint8_t result, std::span<const uint8_t> data);
    void service_frame(uint8_t type, uint8_t command, uint16_t index, std::span<const uint8_t> data);
    bool store_pack(Service& service, std::span<const uint8_t> pack, bool from_init, bool notify);
    void send_message(uint8_t source, uint8_t type, uint8_t command, uint16_t index, uint8_t result,
                      std::span<const uint8_t> data);
    void send_system(uint8_t type, uint8_t command, uint8_t result, std::span<const uint8_t> data);
    void send_service(uint8_t type, uint8_t command, uint16_t index, uint8_t result, std::span<const uint8_t> data);
    void report_status(uint8_t result = 1);
    std::vector<uint8_t> status_body() const;
    bool withhold_tx_done(uint8_t service);
    void write_next_piece();
    void http_piece(std::span<const uint8_t> value);
    void finish_http(uint64_t elapsed_us);
    void finish(bool ok, std::vector<std::string> lines, const std::string& error);
    int service_of(const std::string& word) const;
    bool start_operation(Operation op, std::string& error);

    ChannelPort& port_;
    uint64_t now_ = 0;
    std::vector<Service> services_;

    uint8_t state_ = 0;  // the status's state: Reset until Init
    bool advertising_ = false;
    bool connected_ = false;
    bool paired_ = false;
    std::string remote_address_;
    std::string device_name_;

    std::vector<Notification> notifications_;
    std::optional<Operation> operation_;

    // Faults: transmit-dones withheld (per service, or any: -1), and a
    // service whose next Init is refused.
    int tx_done_service_ = -1;
    int64_t tx_done_withheld_ = 0;  // still to withhold; -1: all
    int refuse_init_ = -1;
    uint64_t tx_done_answered_ = 0, tx_done_dropped_ = 0;
};

}  // namespace coproc
