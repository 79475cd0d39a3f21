/*
 * Boots the simulated device once and lets tests talk to it as a computer would. Log text and
 * frames arrive through two callbacks, which store them under one mutex and wake waiters through
 * one condition variable; the wait functions read from those stores. start has to come first,
 * since it creates the host that sending goes through. A DHCP exchange uses the whole path: it
 * builds a message, sends it as a broadcast and searches the frames that come back for its answer.
 */
#include "usb_network_test_support.h"

#include "runtime_test_support.h"
#include "storage_test_support.h"

#include <network.h>
#include <usb_network.h>
#include <usb_network_settings.h>
#include <zelk_hal.h>

#include <chip/models.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <kernel/host.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>

#include <unistd.h>

namespace usb_network_test {

namespace {

// Never destroyed: the device and the host's receiver go on delivering
// while the process's exit handlers run.
std::mutex s_mutex;
std::condition_variable& s_changed = *new std::condition_variable;
std::deque<usb_host::Bytes>& s_frames = *new std::deque<usb_host::Bytes>;
std::string& s_log = *new std::string;
usb_host::UsbHost* s_host = nullptr;

void on_log(const uint8_t* data, size_t size, void*) {
    KernHostHeapScope host_heap;
    std::lock_guard<std::mutex> lock(s_mutex);
    s_log.append(reinterpret_cast<const char*>(data), size);
    s_changed.notify_all();
}

// Keeps the newest 4096 frames and drops the oldest beyond that, so a test that takes no frames
// does not grow the queue without end.
void on_frame(const uint8_t* frame, size_t size) {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_frames.emplace_back(frame, frame + size);
    if(s_frames.size() > 4096) s_frames.pop_front();
    s_changed.notify_all();
}

}  // namespace

void start(const Options& options) {
    static std::once_flag once;
    std::call_once(once, [&] {
        char folder[] = "/tmp/usb-network-test-XXXXXX";
        if(!mkdtemp(folder)) abort();
        const std::string uid_path = std::string(folder) + "/uid.bin";
        // The identity reads the three id words last first, each from its
        // most significant byte: the state file holds the id reversed.
        std::array<uint8_t, 12> words;
        // Byte 0 of the id goes last: with the default uid, 0x2a lands in words[11] and 0x0b in
        // words[0].
        for(size_t i = 0; i < words.size(); ++i) words[words.size() - 1 - i] = options.uid[i];
        FILE* uid = fopen(uid_path.c_str(), "wb");
        fwrite(words.data(), 1, words.size(), uid);
        fclose(uid);
        chip_set_state_folder(folder);
        chip_set_reset_handler([] {});
        Storage* storage = storage_test::start();
        kernel_test::run_in_task([] { zelk_log_add_handler({on_log, nullptr}); });
        kernel_test::run_in_task([&] {
            zelk_hal_init_early();
            zelk_hal_init();
            zelk_log_set_level(ZelkLogLevelDebug);  // the hardware init set it from the persistent flags
            zelk_record_create(RECORD_STORAGE, storage);
        });
        // The file is written before the service thread starts, so it is already there when the
        // service reads its settings. The writing runs under the same application id that the
        // service gets below.
        if(options.settings) {
            storage_test::run_as("usb_srv", [&] {
                storage_simply_mkdir(storage, "/ext/data");
                storage_simply_mkdir(storage, "/ext/data/settings");
                storage_test::write_file(storage, USB_NETWORK_SETTINGS_PATH, *options.settings);
            });
        }
        kernel_test::run_in_task([] {
            network_on_system_start();
            ZelkThread* service = zelk_thread_alloc_service("USBSrv", 4096, usb_srv, nullptr);
            zelk_thread_set_appid(service, "usb_srv");
            zelk_thread_start(service);
        });
        s_host = new usb_host::UsbHost(on_frame);
        s_host->start();
    });
}

usb_host::UsbHost& host() { return *s_host; }

std::optional<usb_host::Parsed> wait_frame(const std::function<bool(const usb_host::Parsed&)>& match, int timeout_ms) {
    std::unique_lock<std::mutex> lock(s_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for(;;) {
        // Frames that do not parse or match are dropped, not put back, so waits have to follow the
        // order of arrival. match runs with s_mutex held and must not call anything here that
        // locks it.
        while(!s_frames.empty()) {
            usb_host::Bytes frame = std::move(s_frames.front());
            s_frames.pop_front();
            auto parsed = usb_host::parse_frame(frame.data(), frame.size());
            if(parsed && match(*parsed)) return parsed;
        }
        // A timeout ends the wait only with the queue empty: a frame that came in right at the
        // deadline is still looked at in one more round.
        if(s_changed.wait_until(lock, deadline) == std::cv_status::timeout && s_frames.empty()) return std::nullopt;
    }
}

void clear_frames() {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_frames.clear();
}

bool send(const usb_host::Bytes& frame) { return s_host->send_frame(frame.data(), frame.size()); }

std::string log_text() {
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_log;
}

bool wait_log(const std::string& needle, int timeout_ms) {
    std::unique_lock<std::mutex> lock(s_mutex);
    // Searches the whole log since start, so a line written before the call satisfies the wait at
    // once.
    return s_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return s_log.find(needle) != std::string::npos; });
}

usb_host::Ip4 device_ip() {
    const UsbNetworkAddress* a = usb_network_settings_get_address();
    return {a->ip.a, a->ip.b, a->ip.c, a->ip.d};
}

usb_host::Mac device_mac() {
    const uint8_t* m = usb_network_settings_get_mac_address();
    // The settings hold the computer's MAC; the device's differs in bit 0 of the last byte, so
    // 0x2A would become 0x2B.
    return {m[0], m[1], m[2], m[3], m[4], (uint8_t)(m[5] ^ 1)};
}

std::optional<std::pair<uint8_t, usb_host::DhcpLease>> dhcp(uint8_t type, const usb_host::Mac& mac,
                                                            const usb_host::Ip4* requested, int timeout_ms) {
    // The fixed seed makes the transaction ids the same from run to run, while each exchange still
    // draws a new one.
    static std::mt19937 random(12345);
    const uint32_t xid = random();
    const usb_host::Ip4 server = device_ip();
    const usb_host::Bytes message =
        usb_host::dhcp_client_message(type, xid, mac, requested, type == usb_host::kDhcpRequest ? &server : nullptr);
    const usb_host::Bytes frame =
        usb_host::udp_frame(mac, usb_host::kBroadcastMac, {0, 0, 0, 0}, {255, 255, 255, 255}, 68, 67, message);
    if(!send(frame)) return std::nullopt;
    std::optional<std::pair<uint8_t, usb_host::DhcpLease>> answer;
    wait_frame(
        [&](const usb_host::Parsed& p) {
            if(!p.ip_valid || p.protocol != 17 || p.dst_port != 68) return false;
            // The lease is kept in answer because wait_frame hands back only the frame. A frame
            // that yields no answer for this xid and mac is passed over and the wait goes on.
            answer = usb_host::dhcp_read_answer(p.payload, xid, mac);
            return answer.has_value();
        },
        timeout_ms);
    return answer;
}

}  // namespace usb_network_test
