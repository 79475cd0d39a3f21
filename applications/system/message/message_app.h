// The message application ("message"): its start argument (or "Hello There") on the front
// display until a short Back. The desktop shows a failed start's error text with it.
#pragma once

#include <cstdint>

int32_t message_app(void* arg);
