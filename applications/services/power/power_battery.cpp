// Battery arithmetic: charge from voltage, the state machine's thresholds
// and the thermistor curve. Pure functions.
#include "power_i.h"

#include <zelk/core/check.h>

#include <cmath>

// Battery voltages (mV) at 0, 5, ..., 100 %: at 300 mA ("low") and at
// 2500 mA ("high"), under load and while charging.
const uint16_t vbat_load_low[21] = {2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
                                    3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200};
const uint16_t vbat_load_high[21] = {2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
                                     3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200};
const uint16_t vbat_charge_low[21] = {3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
                                      3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240};
// The last three entries are equal, so this curve nears 90 % just below 4300 mV and jumps to 100 %
// at 4300 mV. For example, 4250 mV gives 85 + 5 * 50 / 100 = 87.5 %.
const uint16_t vbat_charge_high[21] = {3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
                                       3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300};

namespace {

constexpr float kLowCurrentMa = 300.0f;
constexpr float kCurrentSpanMa = 2200.0f;  // from the low curve to the high one

// Thresholds of the battery states, mV.
constexpr float kLowBelowOrAt = 3299.0f;
constexpr float kCriticalBelowOrAt = 3099.0f;
constexpr float kLowAbove = 3300.0f;
constexpr float kNormalAbove = 3500.0f;

}  // namespace

float power_get_percent(const uint16_t* table, float voltage_mv) {
    zelk_check(table);
    if(voltage_mv <= table[0]) return 0.0f;
    for(int i = 0; i < 20; ++i) {
        // The table must not decrease. The first entry strictly above the voltage ends the search,
        // so the voltage lies at or above table[i] and the divisor cannot be 0, even where
        // neighbours are equal.
        if(table[i + 1] > voltage_mv) {
            return 5.0f * i + 5.0f * (voltage_mv - table[i]) / (float)(table[i + 1] - table[i]);
        }
    }
    return 100.0f;
}

uint8_t power_get_battery_charge(float voltage_mv, int32_t current_ma, bool charging) {
    // The charging flag alone is not enough: with a zero or negative current the battery is not
    // being filled, so the load curves apply.
    bool charge_pair = charging && current_ma > 0;
    float low = power_get_percent(charge_pair ? vbat_charge_low : vbat_load_low, voltage_mv);
    float high = power_get_percent(charge_pair ? vbat_charge_high : vbat_load_high, voltage_mv);
    float current = std::fabs((float)current_ma);
    // Linear in the current's magnitude, and extended beyond both curves. At 3799 mV under load
    // the curves give 60 % and about 75.1 %: 1400 mA is halfway, about 67.5, returned as 67, while
    // 0 mA falls below the low curve, about 57.9, returned as 57.
    float charge = low + (high - low) * (current - kLowCurrentMa) / kCurrentSpanMa;
    // Extrapolation can leave 0..100, and converting a float that does not fit uint8_t is
    // undefined, so the clamps come before the cast.
    if(charge > 100.0f) charge = 100.0f;
    if(charge < 0.0f) charge = 0.0f;
    return (uint8_t)charge;
}

// Falling and rising thresholds differ so that a voltage hovering near a limit does not toggle the
// state. From Normal, 3299 mV gives Low; it then takes more than 3500 mV to return to Normal, and
// 3400 mV stays Low. Critical is left above 3300 mV.
PowerBatteryState power_battery_state_next(PowerBatteryState state, float voltage_mv, bool charging) {
    if(charging) return PowerBatteryStateNormal;
    switch(state) {
    case PowerBatteryStateNormal:
        if(voltage_mv <= kCriticalBelowOrAt) return PowerBatteryStateCritical;
        if(voltage_mv <= kLowBelowOrAt) return PowerBatteryStateLow;
        return state;
    case PowerBatteryStateLow:
        if(voltage_mv > kNormalAbove) return PowerBatteryStateNormal;
        if(voltage_mv <= kCriticalBelowOrAt) return PowerBatteryStateCritical;
        return state;
    case PowerBatteryStateCritical:
        if(voltage_mv > kNormalAbove) return PowerBatteryStateNormal;
        if(voltage_mv > kLowAbove) return PowerBatteryStateLow;
        return state;
    }
    return state;
}

const char* power_battery_state_name(PowerBatteryState state) {
    switch(state) {
    case PowerBatteryStateNormal: return "Normal";
    case PowerBatteryStateLow: return "Low";
    case PowerBatteryStateCritical: return "Critical";
    }
    return "Unknown";
}

// A 5.23 kOhm pull-up and a 31.6 kOhm resistor in parallel with the
// thermistor (10 kOhm at 25 C, beta 3380 K).
float power_get_temperature_battery_celsius(float percent) {
    // The reading is the divider's lower share, so the parallel pair is (1 - x) * 5230 / x ohms;
    // taking away the fixed resistor's conductance leaves the thermistor. About 59.2 % gives 7.6
    // kOhm for the pair, 10 kOhm for the thermistor and so 25 C.
    double x = 1.0 - percent / 100.0;
    double resistance = 1.0 / (x / ((1.0 - x) * 5230.0) - 1.0 / 31600.0);
    double kelvin = 1.0 / (std::log(resistance / 10000.0) / 3380.0 + 1.0 / 298.15);
    return (float)(kelvin - 273.15);
}
