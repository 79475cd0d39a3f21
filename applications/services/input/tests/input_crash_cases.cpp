// Misuse of the input service that must halt the device, one case per child
// process (see input_crash_test.cpp). The checks come before the service is
// touched, so no service runs.
#include "crash_cases.h"

#include "input_i.h"

CRASH_CASE(key_name_beyond_max, InTask) { input_get_key_name(InputKeyMAX); }
CRASH_CASE(type_name_beyond_max, InTask) { input_get_type_name(InputTypeMAX); }
CRASH_CASE(switch_pos_of_null, InTask) { input_get_switch_pos(nullptr); }
CRASH_CASE(press_on_null, InTask) { input_key_press(nullptr, InputKeyOk); }
CRASH_CASE(receive_without_context, InTask) {
    const uint8_t report[4] = {0, 0, 0, 0};
    input_intercom_rx_callback(report, sizeof(report), nullptr);
}
