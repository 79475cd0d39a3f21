/*
 * Creates an image on the front display's root widget, gives it the shared picture and centres it.
 */
#include "network_test_assets.h"

#include <gui.h>
#include <image.h>
#include <widget.h>

Image* network_test_front_image_alloc(Gui* gui) {
    Widget* front = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront);
    Image* image = image_alloc(front);
    image_set_source(image, NETWORK_TEST_FRONT_IMAGE);
    widget_set_align(image_get_base(image), AlignCenter);
    return image;
}
