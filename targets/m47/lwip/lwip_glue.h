// Diagnostics of the network libraries' glue: a formatted text logged at
// debug level without the line ends its library put around it, and nothing
// when no text is left. lwIP's diagnostics ("LwipGlue") and the USB stack's
// log ("tUSB") both go through it.
#pragma once

#include <cstdarg>

void lwip_glue_vlog(const char* tag, const char* format, va_list args);
