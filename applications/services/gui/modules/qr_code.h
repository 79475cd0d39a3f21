// The QR code: a text encoded as a square symbol (byte mode, error correction medium, the
// smallest version that holds it), scaled to whole modules and centred in its side. A NULL
// handle or data is a crash.
#pragma once

#include <cstdint>

#include "widget.h"

typedef struct QRCode QRCode;

// Sized by its symbol (content x content).
QRCode* qr_code_alloc(Widget* parent);
void qr_code_free(QRCode* qr_code);
Widget* qr_code_get_base(QRCode* qr_code);

// The symbol's side in pixels; blank until the next qr_code_set_data.
void qr_code_set_size(QRCode* qr_code, int32_t size);
// Encodes the text up to its terminating zero. A text that no symbol can hold shows the 9 x 9
// load-error picture in place of the code (and logs it) until a text that fits is set.
void qr_code_set_data(QRCode* qr_code, const char* data);
