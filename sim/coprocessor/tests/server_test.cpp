// The executable's event loop over real sockets: a scripted device on a
// socketpair (as the device process starts the simulator) and a control
// client, and a clean exit when the device closes the link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "coprocessor.h"
#include "link_frame.h"
#include "link_wire.h"
#include "server.h"

using namespace coproc;

namespace {

// The device's end of the link. Outgoing bytes are wrapped as data packets; incoming ones pass
// through PacketReader, which puts packets together however the stream splits them, and only the
// bodies of data packets are kept. The descriptor stays with the test, which closes it to end the
// link.
class SocketDevice {
public:
    explicit SocketDevice(int fd) : fd_(fd) {}
    void send_data(std::vector<uint8_t> bytes) {
        std::vector<uint8_t> packet;
        packet_append_data(packet, bytes);
        // A fatal assertion leaves only this function, not the test that called it.
        ASSERT_EQ(write(fd_, packet.data(), packet.size()), (ssize_t)packet.size());
    }
    // Reads until `count` data bytes arrived or two seconds passed.
    std::vector<uint8_t> read_data(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while(data_.size() < count && std::chrono::steady_clock::now() < deadline) {
            // The 50 ms wait is a slice of the two seconds: a silent link brings the loop back to
            // check the deadline.
            pollfd p{fd_, POLLIN, 0};
            if(poll(&p, 1, 50) <= 0) continue;
            uint8_t buffer[8192];
            ssize_t n = read(fd_, buffer, sizeof(buffer));
            if(n <= 0) break;
            reader_.feed(std::span<const uint8_t>(buffer, (size_t)n));
            Packet packet;
            while(reader_.next(packet)) {
                if(packet.type == PacketTypeData) data_.insert(data_.end(), packet.body.begin(), packet.body.end());
            }
        }
        // Bytes beyond `count` stay in data_ for the next call. After a timeout or a closed link
        // the result is shorter, so callers compare its size.
        size_t n = std::min(count, data_.size());
        std::vector<uint8_t> out(data_.begin(), data_.begin() + (long)n);
        data_.erase(data_.begin(), data_.begin() + (long)n);
        return out;
    }

private:
    int fd_;
    PacketReader reader_;
    std::vector<uint8_t> data_;
};

// Runs one command over a connection of its own and returns the whole reply, its closing "ok" line
// included.
std::string control_exchange(const std::string& path, const std::string& line) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // The server runs on another thread and may not be listening yet; 100 tries 10 ms apart give
    // it about a second.
    for(int i = 0; i < 100 && connect(fd, (sockaddr*)&addr, sizeof(addr)) != 0; i++) usleep(10000);
    std::string text = line + "\n";
    if(write(fd, text.data(), text.size()) != (ssize_t)text.size()) return "write failed";
    std::string reply;
    char buffer[4096];
    while(reply.find("ok\n") == std::string::npos && reply.find("error: ") == std::string::npos) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if(n <= 0) break;
        reply.append(buffer, (size_t)n);
    }
    close(fd);
    return reply;
}

}  // namespace

TEST(Server, SyncsOverASocketpairAnswersControlAndExitsWhenTheLinkCloses) {
    char dir_template[] = "/tmp/coproc-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string control = std::string(dir_template) + "/coprocessor.sock";

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Config config;
    Coprocessor core(config);
    ServerOptions options;
    options.link_fd = pair[1];
    options.control_path = control;
    // Starts at -1 so that the 0 expected at the end can only come from server_run. It is read
    // after join(), which orders the thread's write before the read.
    int status = -1;
    std::thread server([&] { status = server_run(core, options); });

    SocketDevice device(pair[0]);
    // Each handshake byte is read back alone, so the next byte in the stream is the first of a
    // whole frame.
    device.send_data({0x55});
    EXPECT_EQ(device.read_data(1), std::vector<uint8_t>{0x55});
    device.send_data({0xAA});
    EXPECT_EQ(device.read_data(1), std::vector<uint8_t>{0xAA});
    // The announcements follow after the quiet time, on the real clock.
    std::vector<uint8_t> announcements = device.read_data(10 * kFrameSize);
    ASSERT_EQ(announcements.size(), 10 * kFrameSize);
    EXPECT_EQ(announcements[0], IntercomChannelIdMeta);

    std::string reply = control_exchange(control, "status");
    // rfind with position 0 tests for a prefix: the reply must begin with these two lines.
    EXPECT_EQ(reply.rfind("sync: yes\nreset: running\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\nok\n"), std::string::npos);
    EXPECT_EQ(control_exchange(control, "fault late x"), "error: late takes milliseconds 0..60000\n");

    // A bulk answers only when its frames are out.
    reply = control_exchange(control, "bulk 9 50");
    EXPECT_EQ(reply.rfind("sent: 50 frames in ", 0), 0u) << reply;
    // The reply is already in when the test first reads these frames from the link.
    EXPECT_EQ(device.read_data(50 * kFrameSize).size(), 50 * kFrameSize);

    close(pair[0]);
    server.join();
    EXPECT_EQ(status, 0);
    // A nonzero result from access means that the path is gone. rmdir also needs that, since it
    // removes only an empty directory.
    EXPECT_NE(access(control.c_str(), F_OK), 0) << "control socket left behind";
    rmdir(dir_template);
}
