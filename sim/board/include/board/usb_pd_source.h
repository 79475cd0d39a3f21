// What is plugged into the USB-C port: a supply with its Type-C pull-up (Rp)
// on one CC line and a scripted USB Power Delivery source behind it.
// Simulation side only; all calls are thread-safe.
//
// Plugging powers VBUS at 5 V (the charger sees it) and puts Rp on the CC
// line; the source then offers its capabilities every 150 ms until the
// port acknowledges them (GoodCRC), up to 50 times, and goes quiet without
// a partner until a hard reset. It answers a Request with Accept and, 30 ms
// later, PS_RDY (VBUS then moves to the contract's voltage), or with Reject
// when the request does not fit an object. A programmable (PPS) contract
// that is not requested again within 15 s ends in a hard reset. A Soft_Reset
// it sends must be answered with Accept, after which it offers its
// capabilities again; any other answer is followed by a hard reset. Every
// message it sends waits for the port's GoodCRC with the matching message
// id and is sent again up to the revision's retry count; a message from the
// port that repeats the last message id is acknowledged and not acted on.
//
// Timings are lenient beside the standard's (GoodCRC within 50 ms, a
// response within 1 s, hard-reset recovery 100 ms) and count the device's
// time, which stands still while the host holds the device up: the
// scripted source checks what the port says, not how fast a host thread
// answers. A hard reset leaves VBUS on (at 5 V).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class BoardPdObjectKind { Fixed, Pps, Variable, Battery };

struct BoardPdObject {
    BoardPdObjectKind kind = BoardPdObjectKind::Fixed;
    uint32_t min_mv = 5000;  // Fixed: unused (min = max)
    uint32_t max_mv = 5000;
    uint32_t max_ma = 3000;  // Battery: unused
};

// Parses "fixed:MV:MA", "pps:MINMV:MAXMV:MA", "var:MINMV:MAXMV:MA",
// "battery:MINMV:MAXMV:MW"; false on anything else.
bool board_pd_parse_object(const std::string& text, BoardPdObject* object);
std::string board_pd_object_text(const BoardPdObject& object);
// The 32-bit power data object as the source sends it.
uint32_t board_pd_object_encode(const BoardPdObject& object, bool first);

// Attaches the source to the port (once per process).
void board_usb_attach();
// `line` 1 or 2 carries Rp at `level` (1 default USB current, 2 1.5 A,
// 3 3.0 A); line 0 is a supply without CC (a cable that is not Type-C
// compliant): VBUS only, no Power Delivery.
void board_usb_plug(int line, int level);
void board_usb_unplug();

// The capabilities (1 to 7 objects, the first at 5 V) and the revision
// (2 or 3) the source offers; they apply from the next offer.
bool board_pd_set_capabilities(const std::vector<BoardPdObject>& objects);
void board_pd_set_revision(int revision);

// Actions of the source, run on its own thread.
void board_pd_send_hard_reset();
void board_pd_send_soft_reset();
void board_pd_send_ping();
void board_pd_send_get_sink_cap();
// The source misses the port's next `count` GoodCRC messages (so it sends
// the message again with the same message id).
void board_pd_drop_goodcrc(uint32_t count);

struct BoardPdStatus {
    bool plugged = false;
    int line = 0, level = 0;
    int revision = 3;
    std::string state;         // "detached", "offering", "waiting_request", "transition", "ready", "idle", ...
    uint32_t contract_mv = 0;  // 0 without contract
    uint32_t contract_ma = 0;
    uint32_t contract_position = 0;
    bool contract_pps = false;
    uint32_t requests = 0;  // requests accepted
    uint32_t rejects = 0;
    uint32_t caps_offered = 0;  // Source_Capabilities acknowledged by the port
    uint32_t hard_resets_from_port = 0;
    uint32_t hard_resets_sent = 0;
    uint32_t duplicates = 0;          // messages from the port that repeated an id
    std::vector<uint32_t> sink_caps;  // the last Sink_Capabilities objects
    std::string last_answer;          // what the port sent after the last Ping, Get_Sink_Cap or Soft_Reset
    std::vector<BoardPdObject> capabilities;
};
BoardPdStatus board_pd_status();
std::vector<std::string> board_pd_describe();
// What the source saw and did, one line per event, oldest first (the last
// 500); `clear` empties it.
std::vector<std::string> board_pd_log(bool clear = false);
