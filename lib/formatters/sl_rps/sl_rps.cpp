/*
 * Formats version bytes as dotted text: chip 0x91, ROM 0xA and zeros elsewhere give
 * 91a.0.0.0.0.0.0.
 */
#include "sl_rps.h"

#include <zelk/core/check.h>
#include <zelk/core/zelk_string.h>

void sl_rps_format_nwp_version(ZelkString* text, const SlRpsNwpVersion* v) {
    zelk_check(text && v);
    zelk_string_printf(text, "%x%x.%u.%u.%u.%u.%u.%u", v->chip_id, v->rom_id, v->major, v->minor, v->security, v->patch,
                       v->customer_id, v->build);
}
