// What the network test applications share on the displays: the lab-test
// picture centred on the front display's Main layer while a test runs.
#pragma once

typedef struct Gui Gui;
typedef struct Image Image;

#define NETWORK_TEST_FRONT_IMAGE "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin"

// Under the GUI lock; the caller frees it (image_free) under the lock.
Image* network_test_front_image_alloc(Gui* gui);
