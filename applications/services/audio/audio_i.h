// Inside the audio service: its instance and requests, and the pure part
// of its refill (the volume rule). Only the service and its tests include
// this header.
#pragma once

#include "audio.h"

#include <storage.h>

#include <zelk/core/api_lock.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>

#include <atomic>
#include <cstddef>

inline constexpr size_t AUDIO_BUFFER_SAMPLES = 4096;  // two halves of 2048

typedef enum : uint8_t {
    AudioMessageTypePlayFile = 0,
    AudioMessageTypeStop = 1,
    AudioMessageTypeSetVolume = 2,
    AudioMessageTypeGetVolume = 3,
} AudioMessageType;

// 16 bytes on the device (32-bit pointers); the queue uses sizeof.
typedef struct {
    AudioMessageType type;
    ZelkApiLock lock;  // NULL when nobody waits
    bool* result;      // NULL when nobody asks
    union {
        float* get_volume;
        const char* file_name;
        float set_volume;
    };
} AudioMessage;

struct Audio {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* message_queue;  // 8 x AudioMessage
    Storage* storage;
    File* file;
    ZelkPubSub* event_pubsub;
    int16_t buffer[AUDIO_BUFFER_SAMPLES];
    float volume;
    bool should_stop;
    // Buffer events the interrupt raised since the playback started, and
    // those the thread has taken: bits still pending from a playback that
    // was stopped find nothing new and are dropped.
    std::atomic<uint32_t> buffer_events;
    uint32_t buffer_events_taken;
    uint32_t underruns;
};

Audio* audio_alloc();
// Scales `count` samples by `volume` (below 1.0: rounded half away from
// zero; at 1.0 untouched).
void audio_adjust_volume(int16_t* samples, size_t count, float volume);
