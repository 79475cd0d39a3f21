// The Wi-Fi settings' info view: "IP address " and the device's address, or "none" when it is
// not connected. The back display adds a white "▶ Back" box below (Ok or Start leaves), the
// front a back arrow at the left.
//
// Every call runs under the GUI lock or on the GUI thread; a NULL handle or text is a crash.
#pragma once

#include <widget.h>

typedef struct WifiInfoView WifiInfoView;

// 100 % x 100 % of the parent, not connected.
WifiInfoView* wifi_info_view_front_alloc(Widget* parent);
WifiInfoView* wifi_info_view_back_alloc(Widget* parent);
void wifi_info_view_free(WifiInfoView* view);
Widget* wifi_info_view_get_base(WifiInfoView* view);
void wifi_info_view_set_address(WifiInfoView* view, bool connected, const char* address);
