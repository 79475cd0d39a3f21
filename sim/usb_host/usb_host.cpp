/*
 * Plays the computer's side of a USB network link: it resets and enumerates the device over
 * endpoint 0, then carries Ethernet frames in NTB16 blocks over the bulk endpoints. The host
 * thread in run() enumerates, publishes the findings under mutex_ and starts three workers, for
 * notifications, receiving and sending. The notification worker raises link_up_, which opens the
 * send queue; received blocks are parsed and handed frame by frame to the callback. When a worker
 * ends it clears data_running_, which brings the others down, and run() joins them, drops queued
 * frames and waits for the device again.
 */
#include <usb_host/usb_host.h>

#include <chip/usb_otg.h>
#include <kernel/host_process.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

namespace usb_host {

namespace {

constexpr int kControlTimeoutMs = 5000;  // as host stacks give a control transfer
// The address SET_ADDRESS assigns; after a bus reset the device answers at address 0 until then.
constexpr uint8_t kDeviceAddress = 7;
constexpr size_t kTxQueueMax = 512;

// Descriptor type codes: they stand in the second byte of a descriptor and in the high byte of the
// wValue that asks for one.
enum : uint8_t {
    DescDevice = 1,
    DescConfiguration = 2,
    DescString = 3,
    DescInterface = 4,
    DescEndpoint = 5,
    DescQualifier = 6,
    DescOtherSpeed = 7,
    DescBos = 15,
    DescCapability = 16,
    DescAssociation = 11,
    DescCsInterface = 0x24,
};

// Kept in the order the bytes arrive, because enumerate compares them with memcmp against offset 4
// of a capability.
constexpr uint8_t kWebUsbUuid[16] = {0x38, 0xB6, 0x08, 0x34, 0xA9, 0x09, 0xA0, 0x47,
                                     0x8B, 0xFD, 0xA0, 0x76, 0x88, 0x15, 0xB6, 0x65};
constexpr uint8_t kMsOs20Uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                     0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};

// Reads byte by byte, so neither the alignment of p nor the machine's byte order matters: 0x12
// 0x01 gives 0x0112.
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return (uint32_t)le16(p) | (uint32_t)le16(p + 2) << 16; }
void put_le16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void put_le32(Bytes& b, uint32_t v) {
    put_le16(b, (uint16_t)v);
    put_le16(b, (uint16_t)(v >> 16));
}

std::string status_text(ChipUsbStatus s) {
    switch(s) {
    case ChipUsbStatus::Ack: return "ack";
    case ChipUsbStatus::Stall: return "stalled";
    case ChipUsbStatus::Timeout: return "no answer (NAK) in time";
    case ChipUsbStatus::NoDevice: return "no device";
    }
    return "?";
}

// Skips the length and type bytes, then takes one UTF-16 unit at a time. A unit outside ASCII
// becomes one '?', so a surrogate pair gives two; a last odd byte is ignored.
std::string utf16_text(const Bytes& d) {
    std::string text;
    for(size_t i = 2; i + 1 < d.size(); i += 2) {
        const uint16_t c = le16(&d[i]);
        text.push_back(c < 0x80 ? (char)c : '?');
    }
    return text;
}

// Walks a configuration (or other-speed configuration) and checks it as a
// host stack does before it selects it; fills the NCM function's details.
bool check_configuration(const Bytes& d, uint8_t type, Enumeration* e, std::string* why) {
    // The comma expression stores the reason and then returns false; the same form is used for the
    // failures below.
    if(d.size() < 9 || d[0] != 9 || d[1] != type) return *why = "bad configuration header", false;
    if(le16(&d[2]) != d.size()) {
        return *why =
                   "wTotalLength " + std::to_string(le16(&d[2])) + " but " + std::to_string(d.size()) + " bytes sent",
               false;
    }
    std::set<uint8_t> interfaces;
    std::set<uint8_t> endpoints;
    // Endpoints still owed by the current interface: set from bNumEndpoints, counted down by each
    // endpoint descriptor, and required to be 0 when the next interface or the end comes.
    int expected_endpoints = 0;
    bool in_ncm = false, in_data = false;
    uint8_t current_alt = 0;
    for(size_t at = 9; at < d.size();) {
        const uint8_t len = d[at];
        // A length of at least 2 makes the type byte readable and the walk advance; a zero length
        // would loop forever.
        if(len < 2 || at + len > d.size()) return *why = "descriptor runs past the configuration", false;
        const uint8_t* p = &d[at];
        switch(p[1]) {
        case DescInterface:
            if(len != 9) return *why = "interface descriptor of a wrong length", false;
            if(expected_endpoints != 0) return *why = "interface has fewer endpoints than it declares", false;
            // A set, because alternate settings repeat the interface number: settings 0 and 1 of
            // one interface count once against bNumInterfaces.
            interfaces.insert(p[2]);
            expected_endpoints = p[4];
            current_alt = p[3];
            // Class 0x02 with subclass 0x0D is the NCM control interface, class 0x0A a CDC data
            // interface. The flags hold for the descriptors that follow, up to the next interface.
            in_ncm = p[5] == 0x02 && p[6] == 0x0D;
            in_data = p[5] == 0x0A;
            break;
        case DescEndpoint: {
            if(len != 7) return *why = "endpoint descriptor of a wrong length", false;
            if(expected_endpoints <= 0) return *why = "endpoint beyond its interface's count", false;
            --expected_endpoints;
            // The set spans the whole configuration, so an address repeated in another alternate
            // setting is refused too.
            if(!endpoints.insert(p[2]).second) return *why = "endpoint address used twice", false;
            // The low 11 bits hold the packet size; the bits above them have another meaning at
            // high speed.
            const uint16_t mps = le16(p + 4) & 0x7FF;
            const uint8_t xfer = p[3] & 3;
            if(in_ncm && xfer == 3 && (p[2] & 0x80)) e->notify_in = p[2];
            // The bulk pair is taken from alternate setting 1, the one enumerate selects with
            // SET_INTERFACE at its end.
            if(in_data && current_alt == 1 && xfer == 2) {
                if(p[2] & 0x80) {
                    e->bulk_in = p[2];
                } else {
                    e->bulk_out = p[2];
                }
                e->bulk_packet = mps;
            }
            if(xfer == 2 && mps != 64 && mps != 512) return *why = "bulk packet size not 64 or 512", false;
            break;
        }
        case DescAssociation:
            if(len != 8) return *why = "interface association of a wrong length", false;
            // First interface plus count may reach bNumInterfaces but not pass it: 0 + 2 is fine
            // with two interfaces, 1 + 2 is not.
            if(p[2] + p[3] > d[4]) return *why = "association beyond the interfaces", false;
            break;
        case DescCsInterface:
            // Subtype 0x0F is the Ethernet networking descriptor; its wMaxSegmentSize later bounds
            // the frames send_frames accepts.
            if(in_ncm && len == 13 && p[2] == 0x0F) {
                e->max_segment_size = le16(p + 8);
            }
            break;
        default: break;
        }
        at += len;
    }
    if(expected_endpoints != 0) return *why = "last interface has fewer endpoints than it declares", false;
    if(interfaces.size() != d[4]) return *why = "bNumInterfaces differs from the interfaces present", false;
    // Zero means not found, as endpoint 0 has no descriptor of its own here.
    if(!e->notify_in || !e->bulk_in || !e->bulk_out) return *why = "no CDC-NCM function with its endpoints", false;
    return true;
}

}  // namespace

UsbHost::UsbHost(FrameCallback on_frame) : on_frame_(std::move(on_frame)) {}

UsbHost::~UsbHost() { stop(); }

void UsbHost::start() {
    // The exchange makes a second start without effect while the host runs, so thread_ is not
    // assigned over a running thread.
    if(running_.exchange(true)) return;
    thread_ = std::thread([this] {
        kern_host_thread_name("sim-usb-host");
        run();
    });
}

void UsbHost::stop() {
    // Calls after the first do nothing, which lets the destructor follow an explicit stop. Joining
    // thread_ covers the workers too, because run joins them before it returns.
    if(!running_.exchange(false)) return;
    data_running_ = false;
    chip_usb_abort_waits();
    changed_.notify_all();
    if(thread_.joinable()) thread_.join();
}

bool UsbHost::wait_link_up(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if the link is already up, and otherwise the state at the deadline.
    // notify_loop and link_down change link_up_ under this mutex, so a change cannot slip in
    // between the test and the wait.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return link_up_.load(); });
}

Enumeration UsbHost::enumeration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so each worker keeps a fixed view of the endpoints and block sizes for as
    // long as it runs.
    return enumeration_;
}

std::string UsbHost::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

HostStats UsbHost::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

// Runs the setup stage, an optional data stage, and a status stage in the opposite direction. With
// a zero length `data` is not touched, which is why enumerate may pass nullptr; for an outgoing
// data stage a null `data` sends s.length zero bytes.
bool UsbHost::control(const Setup& s, Bytes* data, std::string* error) {
    const uint8_t address = address_;
    // clang-format off
    const uint8_t raw[8] = {s.request_type, s.request, (uint8_t)s.value, (uint8_t)(s.value >> 8),
                            (uint8_t)s.index,      (uint8_t)(s.index >> 8), (uint8_t)s.length,
                            (uint8_t)(s.length >> 8)};
    // clang-format on
    ChipUsbStatus st = chip_usb_setup(address, raw, kControlTimeoutMs);
    if(st != ChipUsbStatus::Ack) return *error = "setup: " + status_text(st), false;
    const bool in = s.request_type & 0x80;
    if(in && s.length > 0) {
        // Sized for the most the device may send, then cut to what came: a request for 64 bytes of
        // device descriptor leaves 18.
        data->assign(s.length, 0);
        size_t got = 0;
        bool ended = false;
        st = chip_usb_in(address, 0, data->data(), s.length, &got, &ended, kControlTimeoutMs);
        if(st != ChipUsbStatus::Ack) return *error = "data stage: " + status_text(st), false;
        data->resize(got);
        // After incoming data the status stage is an empty packet to the device.
        st = chip_usb_out(address, 0, nullptr, 0, false, kControlTimeoutMs);
    } else {
        if(!in && s.length > 0) {
            const Bytes out = data ? *data : Bytes(s.length, 0);
            st = chip_usb_out(address, 0, out.data(), out.size(), false, kControlTimeoutMs);
            if(st != ChipUsbStatus::Ack) return *error = "data stage: " + status_text(st), false;
        }
        size_t got = 0;
        bool ended = false;
        uint8_t none[1];
        st = chip_usb_in(address, 0, none, 0, &got, &ended, kControlTimeoutMs);
        // An acknowledged read that did not end the transfer is no finished status stage, so it is
        // reported as a timeout.
        if(st == ChipUsbStatus::Ack && !ended) st = ChipUsbStatus::Timeout;
    }
    if(st != ChipUsbStatus::Ack) return *error = "status stage: " + status_text(st), false;
    return true;
}

bool UsbHost::read_descriptor(uint8_t type, uint8_t index, uint16_t language, uint16_t length, Bytes* out,
                              std::string* error) {
    // wValue carries the type in its high byte and the index in its low one: string 3 is 0x0303.
    // Only strings use `language`.
    if(!control({0x80, 6, (uint16_t)(type << 8 | index), language, length}, out, error)) return false;
    // Guarantees the caller two bytes and the right type, no more; the full length is for the
    // caller to check.
    if(out->size() < 2 || (*out)[1] != type) return *error = "descriptor of another type", false;
    return true;
}

// Gathers everything in a local Enumeration and publishes it in the last step, so a failure midway
// leaves the previous findings in place. The order follows the bus protocol: reset, address,
// descriptors, configuration, then the data interface.
bool UsbHost::enumerate(std::string* why) {
    Enumeration e;
    e.high_speed = chip_usb_bus_reset() == ChipUsbSpeed::High;
    // control sends to address_, and the reset put the device back at address 0.
    address_ = 0;
    Bytes d;
    std::string error;
    // The first look at address 0 asks for 64 bytes, as host stacks do.
    if(!read_descriptor(DescDevice, 0, 0, 64, &d, &error)) return *why = "device descriptor: " + error, false;
    if(d.size() != 18 || d[0] != 18) return *why = "device descriptor not 18 bytes", false;
    const uint8_t ep0 = d[7];
    if(ep0 != 8 && ep0 != 16 && ep0 != 32 && ep0 != 64) return *why = "bad bMaxPacketSize0", false;
    if(!control({0x00, 5, kDeviceAddress, 0, 0}, nullptr, &error)) return *why = "SET_ADDRESS: " + error, false;
    // Changed after the whole request has succeeded, because the status stage of SET_ADDRESS still
    // takes place at the old address.
    address_ = kDeviceAddress;
    e.address = kDeviceAddress;
    if(!read_descriptor(DescDevice, 0, 0, 18, &d, &error)) return *why = "device descriptor: " + error, false;
    if(d.size() != 18) return *why = "device descriptor not 18 bytes at the new address", false;
    e.descriptors["device"] = d;
    const uint16_t bcd_usb = le16(&d[2]);
    // Indexes of the manufacturer, product and serial number strings, saved here because d is
    // reused for the next descriptor.
    const uint8_t strings[3] = {d[14], d[15], d[16]};
    if(d[17] < 1) return *why = "no configuration", false;

    // Configuration: its header, then all of it.
    if(!read_descriptor(DescConfiguration, 0, 0, 9, &d, &error)) return *why = "configuration: " + error, false;
    if(d.size() != 9) return *why = "configuration header not 9 bytes", false;
    // The 9-byte header tells how much to ask for; check_configuration then compares this total
    // with the bytes that came.
    const uint16_t total = le16(&d[2]);
    if(!read_descriptor(DescConfiguration, 0, 0, total, &d, &error)) return *why = "configuration: " + error, false;
    if(!check_configuration(d, DescConfiguration, &e, why)) return false;
    e.descriptors["configuration"] = d;
    const uint8_t configuration_value = d[5];

    // The qualifier and the other-speed configuration describe the device at the speed not in use,
    // so they are read at high speed.
    if(e.high_speed) {
        if(!read_descriptor(DescQualifier, 0, 0, 10, &d, &error)) return *why = "qualifier: " + error, false;
        if(d.size() != 10 || d[0] != 10) return *why = "qualifier not 10 bytes", false;
        e.descriptors["qualifier"] = d;
        if(!read_descriptor(DescOtherSpeed, 0, 0, 9, &d, &error)) return *why = "other speed: " + error, false;
        if(!read_descriptor(DescOtherSpeed, 0, 0, le16(&d[2]), &d, &error))
            return *why = "other speed: " + error, false;
        // A scratch result: the other speed's endpoints and packet size must not replace those of
        // the running configuration.
        Enumeration other;
        if(!check_configuration(d, DescOtherSpeed, &other, why)) return *why = "other speed: " + *why, false;
        e.descriptors["other_speed"] = d;
    }

    // Strings: the languages, then every string the descriptors name.
    if(!read_descriptor(DescString, 0, 0, 255, &d, &error)) return *why = "string 0: " + error, false;
    // Two header bytes and at least one two-byte language code, hence 4 as the minimum and an even
    // length.
    if(d.size() < 4 || d[0] != d.size() || d.size() % 2) return *why = "bad language list", false;
    bool english = false;
    for(size_t i = 2; i + 1 < d.size(); i += 2) english = english || le16(&d[i]) == 0x0409;
    if(!english) return *why = "no English (0x0409) strings", false;
    e.descriptors["string 0"] = d;
    std::set<uint8_t> wanted(strings, strings + 3);
    // The reference stays valid while more descriptors are added below, since std::map does not
    // move its elements.
    const Bytes& config = e.descriptors["configuration"];
    // This walk needs no bounds checks of its own: check_configuration has already proved that the
    // lengths fit and interface descriptors have 9 bytes.
    for(size_t at = 9; at < config.size(); at += config[at]) {
        if(config[at + 1] == DescInterface && config[at + 8]) wanted.insert(config[at + 8]);
        if(config[at + 1] == DescCsInterface && config[at] == 13 && config[at + 2] == 0x0F)
            wanted.insert(config[at + 3]);
    }
    // Index 0 means the descriptor names no string; asking for it would return the language list.
    wanted.erase(0);
    for(uint8_t index : wanted) {
        if(!read_descriptor(DescString, index, 0x0409, 255, &d, &error)) {
            return *why = "string " + std::to_string(index) + ": " + error, false;
        }
        if(d[0] != d.size() || d.size() % 2)
            return *why = "string " + std::to_string(index) + " of a bad length", false;
        e.descriptors["string " + std::to_string(index)] = d;
        e.strings[index] = utf16_text(d);
    }
    // The MAC string of the Ethernet descriptor: 12 hexadecimal digits.
    for(size_t at = 9; at < config.size(); at += config[at]) {
        if(config[at + 1] == DescCsInterface && config[at] == 13 && config[at + 2] == 0x0F) {
            // With index 0 nothing was read, so the lookup yields an empty text and the length
            // check refuses it.
            const std::string& text = e.strings[config[at + 3]];
            if(text.size() != 12) return *why = "MAC string not 12 digits", false;
            for(size_t i = 0; i < 6; ++i) {
                unsigned v = 0;
                // Takes two digits per byte: "0211223344AB" becomes 02:11:22:33:44:AB.
                if(sscanf(text.substr(2 * i, 2).c_str(), "%2x", &v) != 1) return *why = "MAC string not hex", false;
                e.host_mac[i] = (uint8_t)v;
            }
        }
    }

    // BOS and the platform capabilities it announces.
    uint8_t webusb_code = 0, webusb_page = 0, msos_code = 0;
    uint16_t msos_length = 0;
    // USB 2.01 is the first 2.x release number that promises a BOS descriptor; a device declaring
    // 0x0200 is not asked.
    if(bcd_usb >= 0x0201) {
        if(!read_descriptor(DescBos, 0, 0, 5, &d, &error)) return *why = "BOS: " + error, false;
        if(!read_descriptor(DescBos, 0, 0, le16(&d[2]), &d, &error)) return *why = "BOS: " + error, false;
        if(d.size() != le16(&d[2])) return *why = "BOS wTotalLength differs from the bytes sent", false;
        int caps = 0;
        for(size_t at = 5; at < d.size(); at += d[at]) {
            if(d[at] < 3 || at + d[at] > d.size() || d[at + 1] != DescCapability) return *why = "bad capability", false;
            ++caps;
            const uint8_t* p = &d[at];
            // A platform capability has its UUID at offset 4 and its own data from offset 20. Here
            // that is a two-byte version, then the vendor request code at 22 and the landing page
            // at 23.
            if(p[2] == 5 && p[0] == 24 && memcmp(p + 4, kWebUsbUuid, 16) == 0) {
                webusb_code = p[22];
                webusb_page = p[23];
            }
            // 28 bytes: after the UUID come four bytes of version, the length of the descriptor
            // set at 24 and the vendor request code at 26.
            if(p[2] == 5 && p[0] == 28 && memcmp(p + 4, kMsOs20Uuid, 16) == 0) {
                msos_length = le16(p + 24);
                msos_code = p[26];
            }
        }
        if(caps != d[4]) return *why = "bNumDeviceCaps differs from the capabilities present", false;
        e.descriptors["bos"] = d;
    }
    // Zero means the capability was not announced, so the vendor request is skipped.
    if(msos_code) {
        if(!control({0xC0, msos_code, 0, 7, msos_length}, &d, &error)) return *why = "MS OS 2.0 set: " + error, false;
        // The set's header repeats its total length at offset 8; that, the length announced in the
        // BOS and the bytes received must agree.
        if(d.size() != msos_length || d.size() < 10 || le16(&d[8]) != msos_length) {
            return *why = "MS OS 2.0 set of a wrong length", false;
        }
        e.descriptors["ms_os_20"] = d;
    }
    if(webusb_code) {
        if(!control({0xC0, webusb_code, webusb_page, 2, 255}, &d, &error)) return *why = "WebUSB URL: " + error, false;
        if(d.size() < 3 || d[0] != d.size() || d[1] != 3) return *why = "bad WebUSB URL descriptor", false;
        e.descriptors["webusb_url"] = d;
    }

    if(!control({0x00, 9, configuration_value, 0, 0}, nullptr, &error))
        return *why = "SET_CONFIGURATION: " + error, false;
    // NCM: the transfer block parameters, then the data interface's second setting.
    if(!control({0xA1, 0x80, 0, 0, 28}, &d, &error)) return *why = "GET_NTB_PARAMETERS: " + error, false;
    // Bit 0 of the supported formats stands for NTB16, the one format built and parsed here.
    if(d.size() != 28 || le16(&d[0]) != 28 || !(le16(&d[2]) & 1)) return *why = "bad NTB parameters", false;
    e.ntb_in_max = le32(&d[4]);
    e.ntb_out_max = le32(&d[16]);
    // Raised to at least 1 because ntb16_build divides by both the divisor and the alignment.
    e.out_divisor = std::max<uint16_t>(le16(&d[20]), 1);
    e.out_remainder = le16(&d[22]);
    e.out_alignment = std::max<uint16_t>(le16(&d[24]), 1);
    e.out_max_datagrams = le16(&d[26]);
    e.descriptors["ntb_parameters"] = d;
    // Selects setting 1 of interface 1, whose bulk endpoints carry the transfer blocks.
    if(!control({0x01, 11, 1, 1, 0}, nullptr, &error)) return *why = "SET_INTERFACE: " + error, false;

    std::lock_guard<std::mutex> lock(mutex_);
    enumeration_ = e;
    ++stats_.enumerations;
    return true;
}

void UsbHost::run() {
    while(running_) {
        // The short wait lets the loop look at running_ again when no device is there.
        if(!chip_usb_wait_attached(200)) continue;
        std::string why;
        if(!enumerate(&why)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = why;
            }
            fprintf(stderr, "usb-host: enumeration failed: %s\n", why.c_str());
            // Try again once the device comes back, or after a pause.
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(1), [this] { return !running_; });
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            error_.clear();
        }
        // Must be set before the threads start: their loops test it first and would otherwise end
        // at once.
        data_running_ = true;
        notify_thread_ = std::thread([this] {
            kern_host_thread_name("sim-usb-notify");
            notify_loop();
        });
        rx_thread_ = std::thread([this] {
            kern_host_thread_name("sim-usb-rx");
            receive_loop();
        });
        tx_thread_ = std::thread([this] {
            kern_host_thread_name("sim-usb-tx");
            transmit_loop();
        });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Any worker that ends wakes this wait, for example after the device has gone.
            changed_.wait(lock, [this] { return !data_running_ || !running_; });
        }
        data_running_ = false;
        changed_.notify_all();
        // All three must be joined before the next round, since assigning to a std::thread that is
        // still joinable terminates the program.
        notify_thread_.join();
        rx_thread_.join();
        tx_thread_.join();
        // Comes after the joins, so notify_loop can no longer raise link_up_ again behind it.
        link_down();
    }
}

void UsbHost::link_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    link_up_ = false;
    tx_queue_.clear();
    changed_.notify_all();
}

void UsbHost::notify_loop() {
    const Enumeration e = enumeration();
    while(data_running_) {
        uint8_t buffer[16];
        size_t got = 0;
        bool ended = false;
        // The mask removes the direction bit: endpoint address 0x81 becomes number 1.
        ChipUsbStatus st = chip_usb_in(e.address, e.notify_in & 0x0F, buffer, sizeof(buffer), &got, &ended, 200);
        if(st == ChipUsbStatus::Timeout) continue;
        if(st != ChipUsbStatus::Ack) break;
        // NETWORK_CONNECTION (0x00) with wValue 1: the device's side is up.
        if(got >= 8 && buffer[0] == 0xA1 && buffer[1] == 0x00) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Any other wValue lowers the link while the workers keep running; send_frames then
            // refuses frames until the device reports a connection again.
            link_up_ = le16(buffer + 2) == 1;
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the mutex because run and transmit_loop wait on changed_ without a timeout and
    // could miss a change made between their test and their sleep.
    data_running_ = false;
    changed_.notify_all();
}

void UsbHost::receive_loop() {
    const Enumeration e = enumeration();
    Bytes block(std::max<uint32_t>(e.ntb_in_max, 2048));
    size_t have = 0;
    while(data_running_) {
        size_t got = 0;
        bool ended = false;
        ChipUsbStatus st =
            chip_usb_in(e.address, e.bulk_in & 0x0F, block.data() + have, block.size() - have, &got, &ended, 200);
        // Counted before the status is looked at, so bytes that came ahead of a timeout are kept
        // and the next read continues behind them.
        have += got;
        if(st == ChipUsbStatus::Timeout) continue;
        if(st != ChipUsbStatus::Ack) break;
        // A block is complete when the transfer ends or the buffer is full. With 512-byte packets
        // a 3000-byte block ends at its sixth packet, which has 440 bytes.
        if(!ended && have < block.size()) continue;
        if(have == 0) continue;  // a lone empty packet after a full-size block
        std::vector<std::pair<size_t, size_t>> datagrams;
        std::string why;
        if(!ntb16_parse(block.data(), have, &datagrams, &why)) {
            fprintf(stderr, "usb-host: dropped a transfer block: %s\n", why.c_str());
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.bad_ntbs;
        } else {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++stats_.ntbs_in;
                stats_.frames_in += datagrams.size();
                for(const auto& [offset, length] : datagrams) stats_.bytes_in += length;
            }
            // Called without the mutex, so the callback may itself call send_frame, which takes
            // it. The pointer leads into `block`, which the next read overwrites, so a callback
            // that keeps the frame must copy it.
            for(const auto& [offset, length] : datagrams) on_frame_(block.data() + offset, length);
        }
        have = 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    data_running_ = false;
    changed_.notify_all();
}

bool UsbHost::send_frame(const uint8_t* frame, size_t size) {
    std::vector<Bytes> one;
    one.emplace_back(frame, frame + size);
    return send_frames(&one) == 1;
}

size_t UsbHost::send_frames(std::vector<Bytes>* frames) {
    size_t queued = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    for(Bytes& frame : *frames) {
        // The link is tested under the lock link_down holds while it empties the queue, so no
        // frame for an old link enters after the clearing. Empty and oversized frames are skipped
        // and left out of the count.
        if(!link_up_ || frame.empty() || frame.size() > enumeration_.max_segment_size) continue;
        if(tx_queue_.size() >= kTxQueueMax) continue;  // the host's queue is full: drop, as a NIC would
        tx_queue_.push_back(std::move(frame));
        ++queued;
    }
    frames->clear();
    if(queued) changed_.notify_all();
    return queued;
}

void UsbHost::transmit_loop() {
    const Enumeration e = enumeration();
    // Zero in the NTB parameters means the device sets no limit; 32 is then used.
    const size_t max_datagrams = e.out_max_datagrams ? e.out_max_datagrams : 32;
    while(data_running_) {
        std::vector<Bytes> frames;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !data_running_ || !tx_queue_.empty(); });
            if(!data_running_) break;
            // As many queued frames as one block takes.
            size_t size = 12 + 8 + 4;
            while(!tx_queue_.empty() && frames.size() < max_datagrams) {
                const size_t next = size + tx_queue_.front().size() + 4 + e.out_alignment;
                // The first frame is taken whatever its size, so a pass always removes something
                // from the queue.
                if(!frames.empty() && next > e.ntb_out_max) break;
                size = next;
                frames.push_back(std::move(tx_queue_.front()));
                tx_queue_.pop_front();
            }
        }
        const Bytes ntb = ntb16_build(frames, tx_sequence_++, e.out_alignment, e.out_divisor, e.out_remainder);
        ChipUsbStatus st;
        do {
            // In NCM a block of the maximum size ends by its size alone, while a smaller one needs
            // a short packet to mark its end; the last argument tells the two apart.
            st = chip_usb_out(e.address, e.bulk_out, ntb.data(), ntb.size(), ntb.size() < e.ntb_out_max, 200);
        } while(st == ChipUsbStatus::Timeout && data_running_);
        if(st == ChipUsbStatus::NoDevice) break;
        if(st == ChipUsbStatus::Ack) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.ntbs_out;
            stats_.frames_out += frames.size();
            for(const Bytes& f : frames) stats_.bytes_out += f.size();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    data_running_ = false;
    changed_.notify_all();
}

Bytes ntb16_build(const std::vector<Bytes>& frames, uint16_t sequence, uint16_t alignment, uint16_t divisor,
                  uint16_t remainder) {
    // Eight bytes of table head and four per entry, with one entry more for the zero terminator.
    const size_t ndp_length = 8 + 4 * (frames.size() + 1);
    Bytes b;
    put_le32(b, 0x484D434Eu);  // "NCMH"
    put_le16(b, 12);
    put_le16(b, sequence);
    put_le16(b, 0);   // block length, below
    put_le16(b, 12);  // the datagram pointer table follows the header
    const size_t ndp = b.size();
    // Reserves the table before the datagrams; it is filled in last, once their offsets are known.
    b.resize(ndp + ndp_length, 0);
    std::vector<std::pair<uint16_t, uint16_t>> entries;
    for(const Bytes& f : frames) {
        // Rounds up to the alignment, then steps on to the wanted remainder. With one frame,
        // alignment 4, divisor 32 and remainder 2, it goes from 28 to 34. Reducing the remainder
        // by the divisor keeps the loop finite. Both alignment and divisor must be non-zero.
        size_t at = (b.size() + alignment - 1) / alignment * alignment;
        while(at % divisor != remainder % divisor) ++at;
        b.resize(at, 0);
        entries.emplace_back((uint16_t)at, (uint16_t)f.size());
        b.insert(b.end(), f.begin(), f.end());
    }
    // The block length can be written now that the last datagram is in; padding between datagrams
    // is included.
    b[8] = (uint8_t)b.size();
    b[9] = (uint8_t)(b.size() >> 8);
    Bytes table;
    put_le32(table, 0x304D434Eu);  // "NCM0"
    put_le16(table, (uint16_t)ndp_length);
    put_le16(table, 0);
    for(const auto& [index, length] : entries) {
        put_le16(table, index);
        put_le16(table, length);
    }
    put_le16(table, 0);
    put_le16(table, 0);
    memcpy(&b[ndp], table.data(), table.size());
    return b;
}

bool ntb16_parse(const uint8_t* data, size_t size, std::vector<std::pair<size_t, size_t>>* datagrams,
                 std::string* why) {
    datagrams->clear();
    if(size < 12) return *why = "shorter than its header", false;
    if(le32(data) != 0x484D434Eu) return *why = "no NTH16 signature", false;
    if(le16(data + 4) != 12) return *why = "header length not 12", false;
    const size_t block = le16(data + 8);
    // The block may be shorter than the transfer; the checks below use `block`, so bytes after it
    // are not read.
    if(block > size || block < 12) return *why = "block length beyond the transfer", false;
    size_t ndp = le16(data + 10);
    // A first offset of 0 means no table, and the block is accepted with no datagrams.
    for(int tables = 0; ndp != 0; ++tables) {
        if(tables == 8) return *why = "too many datagram pointer tables", false;
        if(ndp < 12 || ndp % 4 || ndp + 8 > block) return *why = "datagram pointer table outside the block", false;
        const uint32_t signature = le32(data + ndp);
        if(signature != 0x304D434Eu && signature != 0x314D434Eu) return *why = "no NDP16 signature", false;
        const size_t length = le16(data + ndp + 4);
        // The minimum of 16 is the 8-byte head, one entry and the terminator.
        if(length < 16 || length % 4 || ndp + length > block) return *why = "bad datagram pointer table length", false;
        const size_t next = le16(data + ndp + 6);
        bool terminated = false;
        for(size_t at = ndp + 8; at + 4 <= ndp + length; at += 4) {
            const size_t index = le16(data + at), len = le16(data + at + 2);
            // A zero in either field ends the table; entries after it are ignored.
            if(index == 0 || len == 0) {
                terminated = true;
                break;
            }
            // Offsets below 12 would lie in the header. The sum is formed in size_t from two
            // 16-bit values, so it cannot wrap.
            if(index < 12 || index + len > block) return *why = "datagram outside the block", false;
            if(len < 14) return *why = "datagram shorter than an Ethernet header", false;
            datagrams->emplace_back(index, len);
        }
        if(!terminated) return *why = "datagram pointer table without its terminator", false;
        // Each table must lie behind the one before it, so a chain cannot return to a table
        // already read.
        if(next != 0 && next <= ndp) return *why = "datagram pointer tables loop", false;
        ndp = next;
    }
    return true;
}

}  // namespace usb_host
