// The MQTT client's options, each explained where it is set.
#pragma once

#include <cstddef>
#include <cstdint>

// The cloud broker's host name (the Dev and Prod profiles connect to
// "mqtts://<host>:8883"): the CMake setting KIVO_MQTT_BROKER_HOST.
#ifndef KIVO_MQTT_BROKER_HOST
#error "the build names the cloud broker's host (KIVO_MQTT_BROKER_HOST)"
#endif

// The thread polls its event manager with this wait (milliseconds).
inline constexpr int kMqttPollMs = 100;
// A bridged HTTP request that has no full answer by then is dropped
// (milliseconds of the device's clock, however often the manager polls).
inline constexpr uint32_t kMqttBridgeTimeoutMs = 5000;
// Screen streaming: one front frame every 500 ms.
inline constexpr uint32_t kMqttScreenStreamPeriodMs = 500;
// The CA bundle and the custom profile's files are read whole; larger ones
// are refused rather than taking a heap block of their size.
inline constexpr size_t kMqttTlsFileMax = 256 * 1024;
