/*
 * Builds a joined key and a value text in the caller's two buffers, then hands both to the
 * callback, which gets pointers into those buffers.
 */
#include "property.h"

#include <zelk/core/check.h>

#include <cstdarg>

void property_value_out(PropertyValueContext* ctx, const char* fmt, size_t nparts, ...) {
    zelk_check(ctx != nullptr && ctx->key != nullptr && ctx->value != nullptr && ctx->out != nullptr);
    va_list args;
    va_start(args, nparts);
    zelk_string_reset(ctx->key);
    // Takes exactly nparts arguments off the list, leaving it at the value's arguments; parts "a"
    // and "b" with '.' give "a.b".
    for(size_t i = 0; i < nparts; i++) {
        if(i > 0) zelk_string_push_back(ctx->key, ctx->sep);
        const char* part = va_arg(args, const char*);
        zelk_check(part != nullptr);
        zelk_string_cat_str(ctx->key, part);
    }
    if(fmt) {
        zelk_string_vprintf(ctx->value, fmt, args);
    } else {
        const char* text = va_arg(args, const char*);
        zelk_string_set_str(ctx->value, text ? text : "");
    }
    va_end(args);
    ctx->out(zelk_string_get_cstr(ctx->key), zelk_string_get_cstr(ctx->value), ctx->last, ctx->context);
}
