// Misuse of the power service that must halt the device, one case per child
// process (see power_crash_test.cpp). The checks come before the service is
// touched, so no service runs.
#include "crash_cases.h"

#include "power_i.h"

namespace {
Power* not_running() { return reinterpret_cast<Power*>(0x1000); }
}  // namespace

CRASH_CASE(charge_current_above_1500, InTask) { power_set_charge_current(not_running(), 1501); }
CRASH_CASE(info_into_null, InTask) { power_get_info(not_running(), nullptr); }
CRASH_CASE(pd_info_into_null, InTask) { power_get_pd_info(not_running(), nullptr); }
CRASH_CASE(pubsub_of_null, InTask) { power_get_pubsub(nullptr); }
CRASH_CASE(usb_pd_update_of_null, InTask) { power_on_usb_pd_update(nullptr, 5000, 500); }
