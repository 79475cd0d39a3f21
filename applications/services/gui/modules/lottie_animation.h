// The Lottie animation: frames rendered by the Lottie service (record "lottie") on its own
// thread and shown as a premultiplied ARGB8888 picture. A NULL handle, path or slot text is a
// crash.
#pragma once

#include "widget.h"

typedef struct LottieAnimation LottieAnimation;

// Sized by its frames (content x content); empty until a source is set.
LottieAnimation* lottie_animation_alloc(Widget* parent);
void lottie_animation_free(LottieAnimation* lottie_animation);
Widget* lottie_animation_get_base(LottieAnimation* lottie_animation);

// Loads the file and starts playing it. False when the service cannot read or draw it.
bool lottie_animation_set_source(LottieAnimation* lottie_animation, const char* file_path);
// Hands the slot override text ({"<slot>": {"p": ...}}) to the service; false when it does not
// apply.
bool lottie_animation_override_slot(LottieAnimation* lottie_animation, const char* slot_str);
