// Network start and the per-thread set-up of socket users: the record
// appears once the TCP/IP thread runs, and sockets work from a thread that
// made itself ready (over the loopback interface).
#include "network.h"

#include "lwip/sockets.h"
#include "lwip/sys.h"

#include "runtime_test_support.h"

#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

void start_network() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime_test::start();
        kernel_test::run_in_task([] {
            EXPECT_FALSE(zelk_record_exists(RECORD_NETWORK));
            network_on_system_start();
        });
    });
}

TEST(Network, StartCreatesTheRecordWithTheStackRunning) {
    start_network();
    kernel_test::run_in_task([&] {
        EXPECT_TRUE(zelk_record_exists(RECORD_NETWORK));
        EXPECT_EQ(zelk_record_open(RECORD_NETWORK), nullptr);
        zelk_record_close(RECORD_NETWORK);
    });
}

TEST(Network, ThreadInitTwiceKeepsOneSemaphore) {
    start_network();
    kernel_test::run_in_task([] {
        Network* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
        network_init_current_thread(network);
        sys_sem_t* first = sys_arch_netconn_sem_get();
        ASSERT_NE(first, nullptr);
        network_init_current_thread(network);
        EXPECT_EQ(sys_arch_netconn_sem_get(), first);
        network_deinit_current_thread(network);
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        zelk_record_close(RECORD_NETWORK);
    });
}

TEST(Network, SocketsWorkOverLoopbackAfterThreadInit) {
    start_network();
    std::string received;
    kernel_test::run_in_task([&] {
        Network* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
        network_init_current_thread(network);

        int server = lwip_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(server, 0);
        struct sockaddr_in address = {};
        address.sin_len = sizeof(address);
        address.sin_family = AF_INET;
        address.sin_port = lwip_htons(8123);
        address.sin_addr.s_addr = lwip_htonl(0x7F000001u);
        ASSERT_EQ(lwip_bind(server, (struct sockaddr*)&address, sizeof(address)), 0);
        ASSERT_EQ(lwip_listen(server, 1), 0);

        int client = lwip_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(lwip_connect(client, (struct sockaddr*)&address, sizeof(address)), 0);
        int accepted = lwip_accept(server, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        const char text[] = "over the loop";
        ASSERT_EQ(lwip_send(client, text, sizeof(text) - 1, 0), (ssize_t)(sizeof(text) - 1));
        char buffer[64] = {};
        size_t got = 0;
        while(got < sizeof(text) - 1) {
            ssize_t n = lwip_recv(accepted, buffer + got, sizeof(buffer) - got, 0);
            ASSERT_GT(n, 0);
            got += (size_t)n;
        }
        received.assign(buffer, got);
        lwip_close(accepted);
        lwip_close(client);
        lwip_close(server);

        network_deinit_current_thread(network);
        zelk_record_close(RECORD_NETWORK);
    });
    EXPECT_EQ(received, "over the loop");
}

}  // namespace
