// The snapshot codec on arbitrary text, as a snapshot arrives over HTTP or
// MQTT. A refused text leaves the snapshot untouched; an accepted one prints
// and reads back to the same snapshot, so what the device reports is what
// it would apply.
#include "kivo_timer_snapshot.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

KivoTimerSnapshot filled(uint8_t pattern) {
    KivoTimerSnapshot snapshot;
    memset(&snapshot, pattern, sizeof snapshot);
    return snapshot;
}

std::string printed(const KivoTimerSnapshot& snapshot) {
    char* text = kivo_timer_snapshot_serialize(&snapshot);
    if(text == nullptr) abort();
    std::string copy(text);
    free(text);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const KivoTimerSnapshot before = filled(0xA5);
    KivoTimerSnapshot snapshot;
    memcpy(&snapshot, &before, sizeof snapshot);
    if(!kivo_timer_snapshot_deserialize(&snapshot, text.c_str())) {
        if(memcmp(&snapshot, &before, sizeof snapshot) != 0) abort();
        return 0;
    }
    if(snapshot.type >= KivoTimerSnapshotTypeMax) abort();
    const bool valid = kivo_timer_snapshot_is_valid(&snapshot);

    const std::string first = printed(snapshot);
    KivoTimerSnapshot again = filled(0x5A);
    if(!kivo_timer_snapshot_deserialize(&again, first.c_str())) abort();
    if(kivo_timer_snapshot_is_valid(&again) != valid) abort();
    if(printed(again) != first) abort();
    return 0;
}
