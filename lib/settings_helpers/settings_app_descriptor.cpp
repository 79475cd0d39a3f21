/*
 * Creates, fills and frees descriptors, and keeps the addresses of the live ones in a small
 * lock-free table. Alloc enters an address, free removes it, and
 * settings_app_descriptor_is_descriptor compares an unknown pointer with the table, so it can
 * answer without reading what the pointer leads to.
 */
#include "settings_app_descriptor.h"

#include <zelk/core/check.h>

#include <atomic>
#include <cstdlib>

namespace {

// The descriptors alive now. The settings menu keeps one while it builds its list; a few slots
// leave room for anyone else who asks an entry to describe itself meanwhile.
constexpr size_t kLiveSlots = 4;
std::atomic<const SettingsAppDescriptor*> s_live[kLiveSlots];

void remember(const SettingsAppDescriptor* descriptor) {
    for(auto& slot : s_live) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's content.
        const SettingsAppDescriptor* empty = nullptr;
        if(slot.compare_exchange_strong(empty, descriptor)) return;
    }
    // Reached when a fifth descriptor is asked for while four are alive.
    zelk_crash("Too many settings descriptors");
}

void forget(const SettingsAppDescriptor* descriptor) {
    for(auto& slot : s_live) {
        const SettingsAppDescriptor* mine = descriptor;
        if(slot.compare_exchange_strong(mine, nullptr)) return;
    }
}

}  // namespace

SettingsAppDescriptor* settings_app_descriptor_alloc() {
    auto* descriptor = static_cast<SettingsAppDescriptor*>(malloc(sizeof(SettingsAppDescriptor)));
    descriptor->front_title = zelk_string_alloc();
    descriptor->back_title = zelk_string_alloc();
    descriptor->menu_extra = zelk_string_alloc();
    descriptor->front_icon = zelk_string_alloc();
    descriptor->back_icon = zelk_string_alloc();
    // Listed last, so a descriptor found in the table already has its strings.
    remember(descriptor);
    return descriptor;
}

void settings_app_descriptor_reset(SettingsAppDescriptor* descriptor) {
    zelk_check(descriptor);
    for(ZelkString* s : {descriptor->front_title, descriptor->back_title, descriptor->menu_extra,
                         descriptor->front_icon, descriptor->back_icon}) {
        zelk_string_reset(s);
    }
}

void settings_app_descriptor_free(SettingsAppDescriptor* descriptor) {
    zelk_check(descriptor);
    // Unlisted first, so the table does not vouch for a descriptor that is being torn down.
    forget(descriptor);
    for(ZelkString* s : {descriptor->front_title, descriptor->back_title, descriptor->menu_extra,
                         descriptor->front_icon, descriptor->back_icon}) {
        zelk_string_free(s);
    }
    free(descriptor);
}

bool settings_app_descriptor_is_descriptor(const void* arg) {
    if(!arg) return false;
    for(auto& slot : s_live) {
        if(slot.load() == arg) return true;
    }
    return false;
}

void settings_app_descriptor_set(SettingsAppDescriptor* descriptor, const char* title, const char* front_icon,
                                 const char* back_icon) {
    // menu_extra is not touched: it is empty after alloc or reset, but a reused descriptor keeps
    // its old text.
    zelk_string_set_str(descriptor->front_title, title);
    zelk_string_set_str(descriptor->back_title, title);
    zelk_string_set_str(descriptor->front_icon, front_icon);
    zelk_string_set_str(descriptor->back_icon, back_icon);
}
