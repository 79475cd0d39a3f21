// Key/value output of the device and power information printers.
#pragma once

#include <zelk/core/zelk_string.h>

#include <cstddef>

typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
    ZelkString* key;    // work buffer, allocated by the caller
    ZelkString* value;  // work buffer, allocated by the caller
    PropertyValueCallback out;
    char sep;   // joins the key parts ('.' or '_')
    bool last;  // passed through to `out`
    void* context;
} PropertyValueContext;

// The key is the `nparts` text arguments after `nparts` joined by `sep`.
// The value is `fmt` formatted with the arguments after the parts or, when
// `fmt` is NULL, the next argument taken as the value text. Then `out` gets
// key, value, `last` and `context`.
void property_value_out(PropertyValueContext* ctx, const char* fmt, size_t nparts, ...);
