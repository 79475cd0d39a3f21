// The service's one read of the hardware clock.
#include <zelk_hal_rtc.h>

#include <cstdint>

int64_t kivo_timer_rtc_now_ms() { return static_cast<int64_t>(zelk_hal_rtc_get_timestamp_ms()); }
