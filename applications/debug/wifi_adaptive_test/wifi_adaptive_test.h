// "WiFi Adaptive Test": while Wi-Fi is connected, sends 977-byte UDP
// datagrams back to back to port 5000 of the host whose address is the
// device's own with its last number replaced by 50, until a short Back.
#pragma once

#include <cstddef>
#include <cstdint>

#define WIFI_ADAPTIVE_TEST_DATAGRAM_SIZE 977
#define WIFI_ADAPTIVE_TEST_PORT 5000

// Byte i holds i mod 255: 0 to 254, then 0, 1, ...
void wifi_adaptive_test_fill(uint8_t* buffer, size_t size);

int32_t wifi_adaptive_test_app(void* arg);
