// The download loader against an HTTP server of the test's own on the
// TCP/IP stack's loopback, with a real storage service: what reaches the
// file, the done status, and that a failure or a stop keeps the old file.
#include "fetch_file_save.h"
#include "fetch_loader.h"

#include "storage_test_support.h"

#include <network.h>

#include "lwip/sockets.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <string>
#include <thread>

namespace {

// A server thread picks its answer by the request's path: a whole body, a cut one, an endless one
// or a 404. Each test gets its own loader, whose callbacks fill an Outcome that the test thread
// polls until the done flag is set. The tests that save under "/ext/loader" first put an old file
// at the target, so that the content read back afterwards shows whether it was replaced or kept.
// Server and storage service are started once for the suite.
constexpr uint16_t kPort = 8125;
constexpr size_t kBodySize = 50000;
// "/cut" announces kBodySize bytes but sends only this many. Both numbers are repeated in the
// error text expected below, so change them together.
constexpr size_t kCutAt = 20000;

// The seed shifts each byte, so the bodies of different answers differ. With seed 1 the bytes run
// 1, 14, 27, and byte 20 wraps from 261 to 5.
std::string body(size_t size, int seed) {
    std::string bytes(size, '\0');
    for(size_t i = 0; i < size; i++) bytes[i] = char((i * 13 + seed) % 256);
    return bytes;
}

// Chunks the endless answer has sent; the test stops the download midway.
std::atomic<size_t> g_slow_chunks{0};

// One send may take only part of the bytes, so it repeats from where the last one ended. False
// means the connection failed or was closed, which is what ends the "/slow" answer.
bool send_all(int socket, const std::string& bytes) {
    for(size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = lwip_send(socket, bytes.data() + sent, bytes.size() - sent, 0);
        if(n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

std::string header(const char* status, size_t length) {
    return std::string("HTTP/1.0 ") + status + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

void answer(int socket) {
    std::string request;
    char buffer[512];
    // A request may arrive in several pieces; the blank line marks the end of its headers.
    while(request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = lwip_recv(socket, buffer, sizeof(buffer), 0);
        if(n <= 0) return;
        request.append(buffer, (size_t)n);
    }
    // In "GET /ok HTTP/1.0" the path starts at index 4 and the next space is at 7, which leaves 3
    // characters: "/ok".
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    if(path == "/ok") {
        send_all(socket, header("200 OK", kBodySize) + body(kBodySize, 1));
    } else if(path == "/cut") {
        send_all(socket, header("200 OK", kBodySize) + body(kCutAt, 2));
    } else if(path == "/slow") {
        // Announces 1 GiB, far more than is sent before the test stops the download, so the client
        // cannot take the body as whole.
        send_all(socket, header("200 OK", 1u << 30));
        const std::string chunk = body(1000, 3);
        while(send_all(socket, chunk)) {
            g_slow_chunks++;
            zelk_delay_ms(2);
        }
    } else {
        send_all(socket, header("404 Not Found", 9) + "not found");
    }
}

// Serves one connection at a time and does not return, so a "/slow" client has to hang up before
// the next request is answered.
int32_t server_thread(void*) {
    auto* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    network_init_current_thread(network);
    const int server = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(kPort);
    address.sin_addr.s_addr = lwip_htonl(0x7F000001u);
    zelk_check(lwip_bind(server, (struct sockaddr*)&address, sizeof(address)) == 0);
    zelk_check(lwip_listen(server, 2) == 0);
    for(;;) {
        const int connection = lwip_accept(server, nullptr, nullptr);
        if(connection < 0) continue;
        answer(connection);
        // The close also ends the "/cut" answer: the client sees the connection end 30000 bytes
        // short.
        lwip_close(connection);
    }
}

struct Outcome {
    std::atomic<bool> done{false};
    // -1 is no done status, so a callback that did not run cannot pass for Success, which is 0.
    std::atomic<int> status{-1};
    std::atomic<uint32_t> reports{0};
    std::atomic<uint32_t> last_received{0};
    std::atomic<uint32_t> last_total{0};
    std::string states;  // on the loader's thread until done
};

void on_status(const FetchLoaderStatus* status, void* context) {
    auto* outcome = static_cast<Outcome*>(context);
    outcome->reports++;
    outcome->last_received = status->received_download_size;
    outcome->last_total = status->total_download_size;
}

void on_state(const char* text, void* context) { static_cast<Outcome*>(context)->states += text; }

void on_done(FetchLoaderDoneStatus status, void* context) {
    auto* outcome = static_cast<Outcome*>(context);
    // Stored before `done`, because the test reads the status as soon as it sees the flag.
    outcome->status = status;
    outcome->done = true;
}

// Checks every 5 ms and gives up after `limit`, so a hung download fails the test instead of
// blocking it.
bool wait_for(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while(!check()) {
        if(std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class FetchLoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        storage_ = storage_test::start();
        storage_test::run_as("test", [] {
            zelk_record_create(RECORD_STORAGE, storage_);
            // Comes before the server thread, which opens the network record and creates its
            // socket as it starts.
            network_on_system_start();
            ZelkThread* server = zelk_thread_alloc_ex("TestHttpSrv", 4096, server_thread, nullptr);
            zelk_thread_start(server);
        });
    }
    static void TearDownTestSuite() { storage_test::stop(); }

    void SetUp() override {
        storage_test::run_as("test", [this] {
            loader_ = fetch_loader_alloc();
            fetch_loader_set_status_callback(loader_, on_status, &outcome_);
            fetch_loader_set_state_callback(loader_, on_state, &outcome_);
            fetch_loader_set_done_callback(loader_, on_done, &outcome_);
        });
    }
    void TearDown() override {
        // fetch_loader_free insists on an idle loader, so a test must have waited for its download
        // to end.
        storage_test::run_as("test", [this] { fetch_loader_free(loader_); });
    }

    // Runs a download to its done status.
    void download(const std::string& url, const std::string& path) {
        bool started = false;
        storage_test::run_as("test", [&] { started = fetch_loader_run(loader_, url.c_str(), path.c_str()); });
        ASSERT_TRUE(started);
        // The flag is set inside the done callback, a moment before the loader counts as idle. The
        // forced stop below waits out that gap; the status has already been chosen, so it stays as
        // it was.
        ASSERT_TRUE(wait_for([this] { return outcome_.done.load(); })) << url;
        // The loader is idle once its done callback has returned.
        storage_test::run_as("test", [&] { fetch_loader_forced_done(loader_); });
    }
    static std::string read(const std::string& path) {
        std::string bytes;
        storage_test::run_as("test", [&] { bytes = storage_test::read_file(storage_, path); });
        return bytes;
    }
    // Every file of these tests lies in "/ext/loader".
    static void write(const std::string& path, const std::string& bytes) {
        storage_test::run_as("test", [&] {
            ASSERT_TRUE(storage_simply_mkdir(storage_, "/ext/loader"));
            ASSERT_TRUE(storage_test::write_file(storage_, path, bytes));
        });
    }

    static inline Storage* storage_ = nullptr;
    FetchLoader* loader_ = nullptr;
    // New for each test, as gtest builds a fixture object per test. A test that downloads twice
    // has to reset it.
    Outcome outcome_;
};

const std::string kUrl = "http://127.0.0.1:" + std::to_string(kPort);

TEST_F(FetchLoaderTest, AWholeBodyReplacesTheFileWithProgressReported) {
    const std::string path = "/ext/loader/ok.bin";
    write(path, "the old file");
    download(kUrl + "/ok", path);
    EXPECT_EQ(outcome_.status, FetchLoaderDoneStatusSuccess);
    EXPECT_EQ(read(path), body(kBodySize, 1));
    EXPECT_EQ(read(path + FETCH_FILE_SAVE_TEMP_SUFFIX), "<missing>");
    EXPECT_GE(outcome_.reports, 1u);
    // The last progress report must not be lost when the client finishes: relay_reports empties
    // the queue before it returns.
    EXPECT_EQ(outcome_.last_received, kBodySize);
    EXPECT_EQ(outcome_.last_total, kBodySize);
    EXPECT_EQ(outcome_.states, "Connecting to server...");
}

// Each failure ends as Failure with the old file in place and no part of
// the new one anywhere.
TEST_F(FetchLoaderTest, AFailedDownloadKeepsTheOldFile) {
    struct Case {
        const char* url_path;
        const char* error;
    };
    const Case cases[] = {
        {"/missing", "Error: HTTP status 404\r\n"},
        {"/cut", "Error: Connection closed after 20000 of 50000 bytes\r\n"},
    };
    const std::string path = "/ext/loader/kept.bin";
    write(path, "the old file");
    for(const Case& c : cases) {
        // Still true from the case before, which would end the wait at once and check the earlier
        // result.
        outcome_.done = false;
        outcome_.states.clear();
        download(kUrl + c.url_path, path);
        EXPECT_EQ(outcome_.status, FetchLoaderDoneStatusFailure) << c.url_path;
        EXPECT_EQ(outcome_.states, std::string("Connecting to server...") + c.error) << c.url_path;
        EXPECT_EQ(read(path), "the old file") << c.url_path;
        EXPECT_EQ(read(path + FETCH_FILE_SAVE_TEMP_SUFFIX), "<missing>") << c.url_path;
    }
}

TEST_F(FetchLoaderTest, ARefusedPathFailsWithoutConnecting) {
    download(kUrl + "/ok", "/data/ok.bin");
    EXPECT_EQ(outcome_.status, FetchLoaderDoneStatusFailure);
    // The writer is refused before the client is run, so no progress can be reported.
    EXPECT_EQ(outcome_.reports, 0u);
}

TEST_F(FetchLoaderTest, AStopEndsTheDownloadAsAbortAndASecondRunIsRefusedMeanwhile) {
    const std::string path = "/ext/loader/slow.bin";
    write(path, "the old file");
    g_slow_chunks = 0;
    bool started = false;
    storage_test::run_as("test", [&] { started = fetch_loader_run(loader_, (kUrl + "/slow").c_str(), path.c_str()); });
    ASSERT_TRUE(started);
    // 50 chunks of 1000 bytes have left the server, so the stop hits a transfer that is under way.
    ASSERT_TRUE(wait_for([] { return g_slow_chunks >= 50; }));
    storage_test::run_as("test", [&] {
        // The first download still holds the semaphore. The refused run must leave no file either,
        // which the last check confirms.
        EXPECT_FALSE(fetch_loader_run(loader_, (kUrl + "/ok").c_str(), "/ext/loader/other.bin"));
        fetch_loader_forced_done(loader_);
    });
    // fetch_loader_forced_done gives up after 5 s, so the done flag is waited for separately.
    ASSERT_TRUE(wait_for([this] { return outcome_.done.load(); }));
    EXPECT_EQ(outcome_.status, FetchLoaderDoneStatusAbort);
    EXPECT_EQ(read(path), "the old file");
    EXPECT_EQ(read(path + FETCH_FILE_SAVE_TEMP_SUFFIX), "<missing>");
    EXPECT_EQ(read("/ext/loader/other.bin"), "<missing>");
}

}  // namespace
