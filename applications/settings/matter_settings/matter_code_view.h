// The pairing-code view of the smart-home settings (back display): a white card with the
// Matter logo and wordmark at the top left, the manual pairing code at the bottom left under its
// title, and the QR code of the pairing payload at the right.
//
// Every call runs under the GUI lock or on the GUI thread; a NULL handle or text is a crash.
#pragma once

#include <widget.h>

typedef struct MatterCodeView MatterCodeView;

// 100 % x 100 % of the parent; no logo, no codes.
MatterCodeView* matter_code_view_alloc(Widget* parent);
void matter_code_view_free(MatterCodeView* view);
Widget* matter_code_view_get_base(MatterCodeView* view);

void matter_code_view_set_logo_path(MatterCodeView* view, const char* path);
// The QR code of `qr_text` and the manual code as the text shows it.
void matter_code_view_set_codes(MatterCodeView* view, const char* qr_text, const char* manual_text);
