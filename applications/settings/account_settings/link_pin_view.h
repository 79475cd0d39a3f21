// The view of the account settings that shows the link PIN: a lock beside the PIN, or beside a
// spinner while the PIN is on its way; on the back display with the hint to enter the code on
// the account web site (account_settings_web_site()) below.
//
// Every call runs under the GUI lock or on the GUI thread; a NULL handle or parent is a crash.
#pragma once

#include <widget.h>

typedef struct LinkPinView LinkPinView;

// Both 100 % x 100 % of the parent, showing the spinner.
LinkPinView* link_pin_view_front_alloc(Widget* parent);
LinkPinView* link_pin_view_back_alloc(Widget* parent);
void link_pin_view_free(LinkPinView* view);
Widget* link_pin_view_get_base(LinkPinView* view);

// With a PIN: hides the spinner and shows the PIN. With NULL: hides and empties the PIN and shows
// the spinner.
void link_pin_view_set_state(LinkPinView* view, const char* pin);

// The address of the account web site where the PIN is entered, a product setting
// (KIVO_ACCOUNT_WEB_SITE at build time).
const char* account_settings_web_site();
