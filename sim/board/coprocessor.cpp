// The co-processor port of the board: the link socket to the simulator on
// one side, USART1 and the GPIO lines of the chip model on the other.
//
// Four host threads: the writer empties the out queue into the socket, the
// reader takes packets off the socket, the pump offers received bytes to
// the chip's receiver, holding what it refuses, and the clock answers the
// simulator's timers in device time. Chip callbacks (transmitted bytes, line
// changes, receiver room) run under the chip lock, often on firmware threads
// in a critical section: they only queue and notify.
#include <board/coprocessor.h>

#include <chip/models.h>

#include <link_wire.h>

#include <kernel/host.h>
#include <kernel/host_process.h>
#include <kernel/kernel.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using coproc::kPacketBodyMax;
using coproc::kPacketHeaderSize;
using coproc::PacketTypeData;
using coproc::PacketTypeLine;
using coproc::PacketTypeTaken;
using coproc::PacketTypeTimer;
using coproc::PacketTypeUsart2;
constexpr uint8_t LineReset = coproc::LinkLineReset, LineBootSelect = coproc::LinkLineBootSelect,
                  LineRequest = coproc::LinkLineRequest, LineReady = coproc::LinkLineReady;

constexpr uint32_t kUsart1 = 0;
constexpr uint32_t kUsart2 = 1;  // the ROM boot loader's line
constexpr uint32_t kPortA = 0, kPortC = 2;
constexpr uint32_t kRequestPin = 0;  // PA0, open drain, pulled up on the board
constexpr uint32_t kResetPin = 4;    // PA4
constexpr uint32_t kBootPin = 7;     // PC7

struct Packet {
    uint8_t type;
    std::vector<uint8_t> bytes;  // the whole packet, header included
};

// A timer of the simulator's: answered once `ms` of device time have passed
// since the receiver took `after_taken` bytes of this connection.
struct Timer {
    coproc::TimerRequest request;
    uint64_t after_taken = 0;
    bool armed = false;
    KernTick deadline = 0;
};

struct Port {
    std::mutex m;
    std::condition_variable out_cv;    // writer
    std::condition_variable pump_cv;   // pump
    std::condition_variable clock_cv;  // clock
    std::deque<Packet> out;
    std::deque<Timer> timers;
    std::string rx_pending;  // from the simulator, not yet taken by the chip
    // USART2 from the simulator: runs of bytes, each with the rate it came at.
    std::deque<std::pair<uint32_t, std::string>> usart2_pending;
    std::condition_variable usart2_cv;
    bool ready_sent = true;  // our READY as last sent
    bool room = false;       // the chip's receiver reported room
    uint64_t taken = 0;      // bytes of this connection the chip has taken
    int fd = -1;
    bool connected = false;
    BoardCoprocessorConfig config;
    std::string control_path;
};

std::atomic<long long> s_last_data_ns{0};
std::atomic<pid_t> s_simulator_pid{-1};

Port& port() {
    static Port* p = [] {
        KernHostHeapScope host_heap;
        return new Port;
    }();
    return *p;
}

// With the port lock held: `append` writes one packet.
template <typename Append>
void queue_packet(Port& p, uint8_t type, Append append) {
    KernHostHeapScope host_heap;
    Packet packet{type, {}};
    append(packet.bytes);
    p.out.push_back(std::move(packet));
    p.out_cv.notify_one();
}

void queue_line(Port& p, uint8_t line, bool level) {
    queue_packet(p, PacketTypeLine, [&](auto& out) { coproc::packet_append_line(out, line, level ? 1 : 0); });
}

void queue_taken(Port& p) {
    queue_packet(p, PacketTypeTaken, [&](auto& out) { coproc::packet_append_taken(out, p.taken); });
}

void queue_timer_answer(Port& p, uint32_t id) {
    queue_packet(p, PacketTypeTimer, [&](auto& out) { coproc::packet_append_timer_answer(out, id); });
}

// With the port lock held: timers whose bytes the receiver has all taken
// start counting now.
void arm_timers(Port& p) {
    bool armed = false;
    for(Timer& t : p.timers) {
        if(t.armed || p.taken < t.after_taken) continue;
        t.armed = true;
        t.deadline = kern_tick_count() + t.request.ms;
        armed = true;
    }
    if(armed) p.clock_cv.notify_one();
}

// Chip side -----------------------------------------------------------------------------

void on_usart_tx(uint8_t byte) {
    Port& p = port();
    std::lock_guard<std::mutex> guard(p.m);
    if(!p.connected && p.fd < 0) return;
    KernHostHeapScope host_heap;
    // Bytes join the DATA packet at the back while it has room; its length
    // field is written by the writer.
    if(!p.out.empty() && p.out.back().type == PacketTypeData &&
       p.out.back().bytes.size() < kPacketHeaderSize + kPacketBodyMax) {
        p.out.back().bytes.push_back(byte);
    } else {
        Packet packet{PacketTypeData, {}};
        coproc::packet_append_data(packet.bytes, std::span<const uint8_t>(&byte, 1));
        p.out.push_back(std::move(packet));
    }
    p.out_cv.notify_one();
}

// USART2 bytes with their rate join the USART2 packet at the back while it
// has room and the same rate; the writer writes its length.
void on_usart2_tx(uint8_t byte, uint32_t rate) {
    Port& p = port();
    std::lock_guard<std::mutex> guard(p.m);
    if(!p.connected && p.fd < 0) return;
    KernHostHeapScope host_heap;
    auto rate_of = [](const Packet& packet) {
        uint32_t r = 0;
        for(size_t i = 0; i < 4; ++i) r |= uint32_t(packet.bytes[kPacketHeaderSize + i]) << (8 * i);
        return r;
    };
    if(!p.out.empty() && p.out.back().type == PacketTypeUsart2 && rate_of(p.out.back()) == rate &&
       p.out.back().bytes.size() < kPacketHeaderSize + kPacketBodyMax) {
        p.out.back().bytes.push_back(byte);
    } else {
        Packet packet{PacketTypeUsart2, {}};
        coproc::packet_append_usart2(packet.bytes, rate, std::span<const uint8_t>(&byte, 1));
        p.out.push_back(std::move(packet));
    }
    p.out_cv.notify_one();
}

void on_rx_space() {
    Port& p = port();
    std::lock_guard<std::mutex> guard(p.m);
    p.room = true;
    p.pump_cv.notify_one();
}

// A line is low only while the chip pulls it low; released lines read high
// (board pull-ups on reset, boot select and the request line).
bool level_of(ChipGpioDrive drive) { return drive != ChipGpioDrive::Low; }

void watch_line(uint32_t gpio_port, uint32_t pin, uint8_t line) {
    chip_gpio_watch(gpio_port, pin, [line](ChipGpioDrive drive) {
        Port& p = port();
        std::lock_guard<std::mutex> guard(p.m);
        queue_line(p, line, level_of(drive));
    });
}

// Socket side ----------------------------------------------------------------------------

bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while(size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        bytes += n;
        size -= (size_t)n;
    }
    return true;
}

void writer(int fd) {
    Port& p = port();
    std::vector<uint8_t> wire;
    for(;;) {
        {
            std::unique_lock<std::mutex> lock(p.m);
            p.out_cv.wait(lock, [&] { return !p.out.empty(); });
            wire.clear();
            while(!p.out.empty() && wire.size() < 64 * 1024) {
                Packet& packet = p.out.front();
                if(packet.type == PacketTypeData || packet.type == PacketTypeUsart2) {
                    const size_t body = packet.bytes.size() - kPacketHeaderSize;
                    packet.bytes[1] = (uint8_t)(body & 0xFF);
                    packet.bytes[2] = (uint8_t)(body >> 8);
                }
                wire.insert(wire.end(), packet.bytes.begin(), packet.bytes.end());
                p.out.pop_front();
            }
        }
        if(!write_all(fd, wire.data(), wire.size())) {
            std::lock_guard<std::mutex> guard(p.m);
            p.connected = false;
            return;
        }
    }
}

void apply_line(uint8_t line, uint8_t level) {
    if(line == LineRequest) {
        // The simulator pulls the shared line low, or leaves it to the pull-up.
        chip_gpio_drive(kPortA, kRequestPin, level != 0);
    } else if(line == LineReady) {
        chip_usart_set_peer_ready(kUsart1, level != 0);
    }
    // RESET and BOOT_SELECT are the device's own outputs.
}

void on_packet(Port& p, const coproc::Packet& packet) {
    const auto& body = packet.body;
    coproc::TimerRequest timer;
    std::span<const uint8_t> bytes;
    if(packet.type == PacketTypeData) {
        s_last_data_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        std::lock_guard<std::mutex> guard(p.m);
        p.rx_pending.append(body.begin(), body.end());
        p.pump_cv.notify_one();
    } else if(uint32_t rate = 0; packet.type == PacketTypeUsart2 && coproc::packet_usart2(body, &rate, &bytes)) {
        std::lock_guard<std::mutex> guard(p.m);
        KernHostHeapScope host_heap;
        p.usart2_pending.emplace_back(rate, std::string(bytes.begin(), bytes.end()));
        p.usart2_cv.notify_one();
    } else if(packet.type == PacketTypeLine && body.size() == 2) {
        apply_line(body[0], body[1]);
    } else if(packet.type == PacketTypeTimer && coproc::packet_timer_request(body, &timer)) {
        std::lock_guard<std::mutex> guard(p.m);
        p.timers.push_back({timer, p.taken + p.rx_pending.size()});
        arm_timers(p);
    } else {
        fprintf(stderr, "coprocessor port: packet of type %u and %zu bytes ignored\n", packet.type, body.size());
    }
}

void reader(int fd) {
    Port& p = port();
    coproc::PacketReader packets;
    coproc::Packet packet;
    uint8_t chunk[16 * 1024];
    for(;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) break;
        packets.feed(std::span<const uint8_t>(chunk, (size_t)n));
        while(packets.next(packet)) on_packet(p, packet);
        if(packets.bad_packets() > 0) {
            fprintf(stderr, "coprocessor port: a packet longer than %zu bytes; link closed\n", kPacketBodyMax);
            break;
        }
    }
    {
        std::lock_guard<std::mutex> guard(p.m);
        p.connected = false;
    }
    // A peer that went away leaves the lines as its pull-ups hold them.
    chip_gpio_drive(kPortA, kRequestPin, true);
    chip_usart_set_peer_ready(kUsart1, true);
}

// Offers what the simulator sent to the chip; what the receiver refuses waits
// (READY 0) until it reports room, with a slow retry as a safety net.
void pump() {
    Port& p = port();
    std::string chunk;
    for(;;) {
        {
            std::unique_lock<std::mutex> lock(p.m);
            if(p.rx_pending.empty()) {
                if(!p.ready_sent) {
                    p.ready_sent = true;
                    queue_line(p, LineReady, true);
                }
                p.pump_cv.wait(lock, [&] { return !p.rx_pending.empty(); });
            } else if(!p.room) {
                p.pump_cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return p.room; });
            }
            p.room = false;
            chunk.assign(p.rx_pending, 0, std::min<size_t>(p.rx_pending.size(), kPacketBodyMax));
        }
        const size_t taken = chip_usart_receive(kUsart1, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        std::lock_guard<std::mutex> guard(p.m);
        p.rx_pending.erase(0, taken);
        if(taken > 0) {
            p.taken += taken;
            queue_taken(p);
            arm_timers(p);
        }
        if(taken < chunk.size() && p.ready_sent) {
            p.ready_sent = false;
            queue_line(p, LineReady, false);
        }
    }
}

// USART2 has no flow control: its bytes go to the chip as its receiver
// makes room, as a line would bring them while the firmware keeps reading.
void usart2_pump() {
    Port& p = port();
    for(;;) {
        uint32_t rate = 0;
        std::string chunk;
        {
            std::unique_lock<std::mutex> lock(p.m);
            p.usart2_cv.wait(lock, [&] { return !p.usart2_pending.empty(); });
            rate = p.usart2_pending.front().first;
            chunk = p.usart2_pending.front().second;
        }
        size_t offered = std::min(chunk.size(), chip_usart_rx_room(kUsart2));
        if(offered == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        chip_usart_receive_at(kUsart2, reinterpret_cast<const uint8_t*>(chunk.data()), offered, rate);
        std::lock_guard<std::mutex> guard(p.m);
        auto& front = p.usart2_pending.front().second;
        front.erase(0, offered);
        if(front.empty()) p.usart2_pending.pop_front();
    }
}

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if(path.size() >= sizeof(address.sun_path)) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A reset re-executes the device: the simulator of the previous run is our
// child still, and it ends once it sees its link close. Wait for it so that
// the new one finds its control socket free.
void reap_previous_simulator(const std::string& pid_file) {
    FILE* f = fopen(pid_file.c_str(), "re");
    if(!f) return;
    long pid = 0;
    bool read = fscanf(f, "%ld", &pid) == 1;
    fclose(f);
    if(!read || pid <= 0) return;
    for(int i = 0; i < 200; ++i) {
        pid_t r = waitpid((pid_t)pid, nullptr, WNOHANG);
        if(r != 0) return;  // reaped, or not our child (an earlier device process)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill((pid_t)pid, SIGKILL);
    waitpid((pid_t)pid, nullptr, 0);
}

int spawn_simulator(const BoardCoprocessorConfig& config) {
    int sv[2];
    if(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    // The child's end goes to fd 3; a dup2 onto itself would keep close-on-exec.
    if(sv[1] == 3) {
        int moved = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        close(sv[1]);
        sv[1] = moved;
    }
    const std::string folder = config.state_folder;
    const std::string pid_file = folder + "/coprocessor.pid";
    reap_previous_simulator(pid_file);
    const std::string control = folder + "/coprocessor.sock";
    const std::string trace = folder + "/coprocessor-trace.log";
    const std::string log = folder + "/coprocessor.log";
    std::vector<std::string> args = {config.simulator, "--link-fd", "3",       "--control", control,
                                     "--trace",        trace,       "--state", folder};
    args.insert(args.end(), config.simulator_args.begin(), config.simulator_args.end());
    std::vector<char*> argv;
    for(auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, config.simulator.c_str(), &actions, kern_spawn_attributes(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(sv[1]);
    if(rc != 0) {
        fprintf(stderr, "coprocessor port: cannot start %s: %s\n", config.simulator.c_str(), strerror(rc));
        close(sv[0]);
        return -1;
    }
    s_simulator_pid = pid;
    if(FILE* f = fopen(pid_file.c_str(), "we")) {
        fprintf(f, "%ld\n", (long)pid);
        fclose(f);
    }
    port().control_path = control;
    return sv[0];
}

std::string default_simulator() {
#ifdef KIVO_COPROCESSOR_SIM_PATH
    return KIVO_COPROCESSOR_SIM_PATH;
#else
    return "coprocessor-sim";
#endif
}

// Our current levels, right after the connection is made. The pins are read
// before the port lock is taken: the chip calls the line watches with its own
// lock held and they take the port lock, so the port lock must never wait
// for the chip's.
void send_initial_lines(Port& p) {
    const bool reset = level_of(chip_gpio_drive_of(kPortA, kResetPin));
    const bool boot_select = level_of(chip_gpio_drive_of(kPortC, kBootPin));
    const bool request = level_of(chip_gpio_drive_of(kPortA, kRequestPin));
    std::lock_guard<std::mutex> guard(p.m);
    queue_line(p, LineReset, reset);
    queue_line(p, LineBootSelect, boot_select);
    queue_line(p, LineRequest, request);
    queue_line(p, LineReady, p.ready_sent);
    queue_taken(p);
    queue_timer_answer(p, coproc::kTimerKeptId);  // this side keeps timers
}

// Answers each armed timer once device time has reached its deadline. Device
// time moves in whole ticks, so a look every host millisecond is enough; a
// device that has stopped (a crash) answers none, as it would not listen.
void clock_thread() {
    Port& p = port();
    std::unique_lock<std::mutex> lock(p.m);
    for(;;) {
        p.clock_cv.wait(lock, [&] {
            return std::any_of(p.timers.begin(), p.timers.end(), [](const Timer& t) { return t.armed; });
        });
        const KernTick now = kern_tick_count();
        for(auto it = p.timers.begin(); it != p.timers.end();) {
            if(it->armed && (int32_t)(now - it->deadline) >= 0) {
                queue_timer_answer(p, it->request.id);
                it = p.timers.erase(it);
            } else {
                ++it;
            }
        }
        p.clock_cv.wait_for(lock, std::chrono::milliseconds(1));
    }
}

// The link is up: our levels go first, then the writer and reader run.
void attach_socket(Port& p, int fd) {
    {
        std::lock_guard<std::mutex> guard(p.m);
        p.fd = fd;
        p.connected = true;
        p.taken = 0;
        p.timers.clear();
    }
    send_initial_lines(p);
    std::thread([fd] {
        kern_host_thread_name("sim-cop-writer");
        writer(fd);
    }).detach();
    std::thread([fd] {
        kern_host_thread_name("sim-cop-reader");
        reader(fd);
    }).detach();
}

}  // namespace

BoardCoprocessorConfig board_coprocessor_config_from_process(const std::string& state_folder) {
    KernHostHeapScope host_heap;
    BoardCoprocessorConfig config;
    config.state_folder = state_folder;
    std::string coprocessor, control;
    if(const char* v = getenv("KIVO_COPROCESSOR")) coprocessor = v;
    if(const char* v = getenv("KIVO_COPROCESSOR_CONTROL")) control = v;
    config.simulator = default_simulator();
    if(const char* v = getenv("KIVO_COPROCESSOR_SIM"); v && *v) config.simulator = v;
    if(const char* v = getenv("KIVO_WIFI_NET"); v && *v) config.simulator_args = {"--wifi-net", v};
    if(FILE* f = fopen("/proc/self/cmdline", "rbe")) {
        std::string all;
        char buffer[4096];
        size_t n;
        while((n = fread(buffer, 1, sizeof(buffer), f)) > 0) all.append(buffer, n);
        fclose(f);
        std::string previous;
        for(size_t pos = 0; pos < all.size();) {
            std::string arg(all.c_str() + pos);
            pos += arg.size() + 1;
            if(previous == "--coprocessor") coprocessor = arg;
            if(previous == "--coprocessor-control") control = arg;
            // The network behind the simulated Wi-Fi is the simulator's.
            if(previous.rfind("--wifi-", 0) == 0) {
                config.simulator_args.push_back(previous);
                config.simulator_args.push_back(arg);
            }
            previous = arg;
        }
    }
    if(coprocessor == "none") {
        config.mode = BoardCoprocessorMode::None;
    } else if(!coprocessor.empty()) {
        config.mode = BoardCoprocessorMode::Connect;
        config.socket_path = coprocessor;
    }
    config.control_path = control;
    return config;
}

void board_coprocessor_start(const BoardCoprocessorConfig& config) {
    KernHostHeapScope host_heap;
    Port& p = port();
    p.config = config;
    p.control_path = config.control_path;
    // The board's pull-up on the open-drain request line.
    chip_gpio_drive(kPortA, kRequestPin, true);
    if(config.mode == BoardCoprocessorMode::None) return;
    chip_usart_attach(kUsart1, {on_usart_tx});
    chip_usart_attach(kUsart2, {nullptr, on_usart2_tx});
    chip_usart_set_rx_space_callback(kUsart1, on_rx_space);
    watch_line(kPortA, kResetPin, LineReset);
    watch_line(kPortC, kBootPin, LineBootSelect);
    watch_line(kPortA, kRequestPin, LineRequest);
    std::thread([] {
        kern_host_thread_name("sim-cop-pump");
        pump();
    }).detach();
    std::thread([] {
        kern_host_thread_name("sim-cop-usart2");
        usart2_pump();
    }).detach();
    std::thread([] {
        kern_host_thread_name("sim-cop-clock");
        clock_thread();
    }).detach();
    if(config.mode == BoardCoprocessorMode::Spawn) {
        int fd = spawn_simulator(config);
        if(fd < 0) return;
        attach_socket(p, fd);
        return;
    }
    // A simulator started by hand may come up after the device.
    std::thread([path = config.socket_path] {
        kern_host_thread_name("sim-cop-connect");
        Port& p = port();
        int fd = -1;
        for(int i = 0; i < 200 && fd < 0; ++i) {
            fd = connect_to(path);
            if(fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if(fd < 0) {
            fprintf(stderr, "coprocessor port: cannot connect to %s\n", path.c_str());
            return;
        }
        attach_socket(p, fd);
    }).detach();
}

long long board_coprocessor_last_data_ns() { return s_last_data_ns.load(); }

void board_coprocessor_power_off() {
    const pid_t pid = s_simulator_pid.load();
    if(pid > 0) kill(pid, SIGKILL);
}

std::string board_coprocessor_control_path() {
    Port& p = port();
    std::lock_guard<std::mutex> guard(p.m);
    return p.control_path;
}

bool board_coprocessor_control(const std::string& line, std::vector<std::string>* reply_lines, std::string* error,
                               int timeout_ms) {
    KernHostHeapScope host_heap;
    const std::string path = board_coprocessor_control_path();
    if(path.empty()) {
        *error = "no co-processor control socket (none, or --coprocessor-control not given)";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int fd = -1;
    // A freshly started simulator may not listen yet.
    while((fd = connect_to(path)) < 0) {
        if(std::chrono::steady_clock::now() > deadline) {
            *error = "co-processor control socket " + path + " does not answer";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string request = line + "\n";
    if(!write_all(fd, request.data(), request.size())) {
        close(fd);
        *error = "co-processor control socket closed";
        return false;
    }
    std::string data;
    char buffer[4096];
    for(;;) {
        size_t start = 0, end;
        while((end = data.find('\n', start)) != std::string::npos) {
            std::string text = data.substr(start, end - start);
            if(!text.empty() && text.back() == '\r') text.pop_back();
            start = end + 1;
            if(text == "ok") {
                close(fd);
                return true;
            }
            if(text.rfind("error: ", 0) == 0) {
                close(fd);
                *error = text.substr(7);
                return false;
            }
            reply_lines->push_back(text);
        }
        data.erase(0, start);
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd pfd{fd, POLLIN, 0};
        if(left <= 0 || poll(&pfd, 1, left) <= 0) {
            close(fd);
            *error = "co-processor control socket: no reply in time";
            return false;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if(n <= 0) {
            close(fd);
            *error = "co-processor control socket closed before the reply ended";
            return false;
        }
        data.append(buffer, (size_t)n);
    }
}
