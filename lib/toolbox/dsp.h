// Signal helpers.
#pragma once

// One step of a first-order low-pass filter:
// alpha x prev_output + (1 - alpha) x input.
float dsp_low_pass(float input, float prev_output, float alpha);
