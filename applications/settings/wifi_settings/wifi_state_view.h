// The Wi-Fi settings' state view: "Connected" or "Offline" and the network's name below it
// (scrolling when long). On the front display an 8 x 8 ok or error icon at the left and the
// state in colour; on the back display a white row with the 12 x 12 icon, the texts and a ">".
//
// Every call runs under the GUI lock or on the GUI thread; a NULL handle or text is a crash.
#pragma once

#include <widget.h>

typedef struct WifiStateView WifiStateView;

// 100 % x 100 % of the parent, offline with no name.
WifiStateView* wifi_state_view_front_alloc(Widget* parent);
WifiStateView* wifi_state_view_back_alloc(Widget* parent);
void wifi_state_view_free(WifiStateView* view);
Widget* wifi_state_view_get_base(WifiStateView* view);
void wifi_state_view_set_state(WifiStateView* view, bool connected, const char* ssid);
