// The view the network settings applications show while the device has no Wi-Fi: on the back
// display a hint to connect Wi-Fi from a computer or the phone application beside a QR code of
// the help page (settings_wifi_help_url), on the front a Wi-Fi icon and the same hint.
//
// The view takes no Wi-Fi state itself: its owner decides when to show and free it. Every call
// runs under the GUI lock or on the GUI thread; a NULL handle or parent is a crash.
#pragma once

#include <widget.h>

typedef struct WifiNotConnectedView WifiNotConnectedView;

// Both 100 % x 100 % of the parent.
WifiNotConnectedView* wifi_not_connected_view_front_alloc(Widget* parent);
WifiNotConnectedView* wifi_not_connected_view_back_alloc(Widget* parent);
void wifi_not_connected_view_free(WifiNotConnectedView* view);
Widget* wifi_not_connected_view_get_base(WifiNotConnectedView* view);

// The address of the help page on connecting Wi-Fi, a product setting (KIVO_WIFI_HELP_URL at
// build time); every screen that points to it shows this one.
const char* settings_wifi_help_url();
