/*
 * Turns requests from other threads into queued messages that one event loop handles in turn, so
 * the file and the volume need no lock. A play request fills the whole buffer before the interface
 * starts. After that, each interrupt raises a counter and a loop event, and the event's handler
 * refills one half. The counter is atomic because the interrupt and the thread share it. Both the
 * end of the file and a stop request only set a flag, which the next buffer event acts on.
 */
#include "audio_i.h"

#include <zelk_hal_sai.h>

#include <toolbox/json_config.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr const char* kTag = "Audio";
constexpr const char* kSettingsPath = "/data/audio.json";
constexpr const char* kVolumeKey = "volume";
constexpr uint32_t kQueueLength = 8;
constexpr size_t kHalfSamples = AUDIO_BUFFER_SAMPLES / 2;
constexpr float kDefaultVolume = 1.0f;

typedef enum : uint32_t {
    AudioFillFirstHalf = 1,
    AudioFillSecondHalf = 2,
    AudioFillWhole = 3,
} AudioFill;

// NaN fails both comparisons and is refused too.
bool volume_valid(float volume) { return volume >= 0.0f && volume <= 1.0f; }

// From the DMA interrupt: only the bits of the loop (1: first half played,
// 2: second half played) and the count.
void audio_sai_callback(ZelkHalSaiEvent event, void* context) {
    auto* audio = static_cast<Audio*>(context);
    // Counted before the event is set, so that the handler it wakes finds something new and does
    // not drop the refill.
    audio->buffer_events.fetch_add(1);
    zelk_event_loop_set_custom_event(audio->event_loop, 1u << event);
}

bool audio_load_file_data(Audio* audio, uint32_t fill) {
    int16_t* area;
    size_t bytes;
    switch(fill) {
    case AudioFillFirstHalf:
        area = audio->buffer;
        bytes = kHalfSamples * sizeof(int16_t);
        break;
    case AudioFillSecondHalf:
        area = audio->buffer + kHalfSamples;
        bytes = kHalfSamples * sizeof(int16_t);
        break;
    case AudioFillWhole:
        area = audio->buffer;
        bytes = sizeof(audio->buffer);
        break;
    default: zelk_crash("Invalid fill type");
    }
    size_t read = storage_file_read(audio->file, area, bytes);
    // Whole samples only; the rest of the area is silence. A half that got
    // nothing is silent too: it still plays once before the stop lands, and
    // must not replay what it held.
    size_t samples = read / sizeof(int16_t);
    // With 101 bytes read, samples is 50: 100 bytes are scaled, and the clearing below starts at
    // byte 100, wiping the odd byte as well.
    audio_adjust_volume(area, samples, audio->volume);
    memset(reinterpret_cast<uint8_t*>(area) + samples * sizeof(int16_t), 0, bytes - samples * sizeof(int16_t));
    // A short read still counts as data, so the end of the file is noticed one refill after its
    // last bytes.
    return read > 0;
}

void close_file(Audio* audio) {
    if(storage_file_is_open(audio->file)) storage_file_close(audio->file);
}

void stop_playback(Audio* audio) {
    zelk_hal_sai_stop();
    close_file(audio);
}

bool audio_open_file(Audio* audio, const char* path) {
    // One file object serves every playback, so the file of an interrupted one must be closed
    // first.
    if(storage_file_is_open(audio->file) && !storage_file_close(audio->file)) return false;
    if(storage_file_open(audio->file, path, FSAM_READ, FSOM_OPEN_EXISTING)) return true;
    storage_file_close(audio->file);
    return false;
}

bool audio_handle_play_file(Audio* audio, const char* path) {
    // Stopped before the buffer is rewritten, or the interface would play it while it is being
    // filled. A request that then fails has still ended the earlier playback.
    zelk_hal_sai_stop();
    // Drops a stop left from the last playback, which would end this one at its first buffer
    // event.
    audio->should_stop = false;
    if(!audio_open_file(audio, path)) {
        ZELK_LOG_E(kTag, "Failed to open file: %s", path);
        return false;
    }
    if(!audio_load_file_data(audio, AudioFillWhole)) {
        ZELK_LOG_E(kTag, "Failed to load file data: %s", path);
        close_file(audio);
        return false;
    }
    // The interface is stopped: no interrupt counts meanwhile.
    audio->buffer_events.store(0);
    audio->buffer_events_taken = 0;
    zelk_hal_sai_start();
    return true;
}

// The bits are ignored: the count alone decides which half to refill and whether the event is
// stale or late.
void audio_custom_event_callback(uint32_t bits, void* context) {
    auto* audio = static_cast<Audio*>(context);
    (void)bits;
    if(audio->should_stop) {
        stop_playback(audio);
        return;
    }
    uint32_t raised = audio->buffer_events.load();
    // Unsigned subtraction stays right when the counter wraps: 0 raised after 4294967295 taken
    // gives 1.
    uint32_t fresh = raised - audio->buffer_events_taken;
    if(fresh == 0) return;  // left from a playback that was stopped
    // The halves finish in turn from the start: first, second, first, ...
    uint32_t fill = (audio->buffer_events_taken % 2 == 0) ? AudioFillFirstHalf : AudioFillSecondHalf;
    // Updated only after the half is chosen: with 4 taken and 5 raised, the even 4 selects the
    // first half, while 5 would select the second.
    audio->buffer_events_taken = raised;
    if(fresh > 1) {
        // Both halves played before one was refilled: what plays now is
        // stale. The playback ends rather than sound out of order.
        audio->underruns++;
        ZELK_LOG_E(kTag, "Buffer underrun, playback stopped");
        stop_playback(audio);
        return;
    }
    // For a file of 6144 samples, the start takes 4096 and the first event 2048. The second event
    // reads nothing and silences its half while the last samples play, and the third stops.
    if(!audio_load_file_data(audio, fill)) audio->should_stop = true;
}

void audio_store_volume(Audio* audio, float volume) {
    // Takes effect from the next refill; samples already in the buffer keep the old scaling. A
    // failed save is only logged, and the new volume is still used and announced.
    audio->volume = volume;
    if(json_config_write_single_number(kSettingsPath, kVolumeKey, volume) != JsonConfigStatusOk) {
        ZELK_LOG_E(kTag, "Failed to save volume");
    }
    AudioEvent event = {AudioEventVolumeUpdate};
    // Subscribers run on this thread, so one that calls audio_get_volume or audio_play_file would
    // wait for itself for ever.
    zelk_pubsub_publish(audio->event_pubsub, &event);
}

void audio_message_queue_callback(void* object, void* context) {
    auto* audio = static_cast<Audio*>(context);
    zelk_check(object == audio->message_queue);
    AudioMessage m;
    zelk_check(zelk_message_queue_get(audio->message_queue, &m, 0) == ZelkStatusOk);
    bool result = true;
    switch(m.type) {
    case AudioMessageTypePlayFile: result = audio_handle_play_file(audio, m.file_name); break;
    // With nothing playing, the flag simply stays set until the next play request clears it.
    case AudioMessageTypeStop: audio->should_stop = true; break;
    case AudioMessageTypeSetVolume: audio_store_volume(audio, m.set_volume); break;
    case AudioMessageTypeGetVolume:
        zelk_check(m.get_volume);
        *m.get_volume = audio->volume;
        break;
    default: zelk_crash("Invalid message type");
    }
    // Written before the unlock, because the waiting caller may then return and its variable is
    // gone.
    if(m.result) *m.result = result;
    zelk_api_lock_unlock(m.lock);
}

float read_volume() {
    float volume = kDefaultVolume;
    json_config_read_single_number(kSettingsPath, kVolumeKey, &volume, &kDefaultVolume);
    if(!volume_valid(volume)) {
        // A value out of range is replaced by the default and written back.
        volume = kDefaultVolume;
        json_config_write_single_number(kSettingsPath, kVolumeKey, volume);
    }
    return volume;
}

void send(Audio* audio, AudioMessage& message, bool wait) {
    zelk_check(audio);
    message.lock = wait ? zelk_api_lock_alloc() : nullptr;
    // A full queue blocks here even for requests that do not wait for their handling.
    zelk_check(zelk_message_queue_put(audio->message_queue, &message, ZelkWaitForever) == ZelkStatusOk);
    if(!wait) return;
    zelk_api_lock_wait_and_free(message.lock);
}

AudioMessage message_of(AudioMessageType type) {
    // Zeroed so that the result pointer is NULL unless the caller sets it.
    AudioMessage m{};
    m.type = type;
    return m;
}

}  // namespace

void audio_adjust_volume(int16_t* samples, size_t count, float volume) {
    zelk_check(samples || count == 0);
    if(volume >= 1.0f) return;  // at full volume the samples pass untouched
    // For example, -3 at 0.5 gives -1.5, stored as -2. Volumes from 0.0 up to 1.0 cannot overflow
    // the sample.
    for(size_t i = 0; i < count; ++i) samples[i] = (int16_t)std::lround((double)samples[i] * volume);
}

Audio* audio_alloc() {
    // The parentheses zero the instance, so the buffer, the stop flag and the counters start at 0.
    auto* audio = new(malloc(sizeof(Audio))) Audio();
    audio->event_loop = zelk_event_loop_alloc();
    audio->message_queue = zelk_message_queue_alloc(kQueueLength, sizeof(AudioMessage));
    audio->storage = static_cast<Storage*>(zelk_record_open(RECORD_STORAGE));
    audio->file = storage_file_alloc(audio->storage);
    audio->volume = read_volume();
    zelk_event_loop_subscribe_message_queue(audio->event_loop, audio->message_queue, ZelkEventLoopEventIn,
                                            audio_message_queue_callback, audio);
    zelk_event_loop_set_custom_event_callback(audio->event_loop, audio_custom_event_callback, audio);
    zelk_hal_sai_set_buffer(audio->buffer, AUDIO_BUFFER_SAMPLES);
    zelk_hal_sai_set_callback(audio_sai_callback, audio);
    audio->event_pubsub = zelk_pubsub_alloc();
    // Published last, so whoever opens the record gets a complete instance; early requests wait in
    // the queue until the loop runs.
    zelk_record_create(RECORD_AUDIO, audio);
    return audio;
}

int32_t audio_srv(void* context) {
    (void)context;
    Audio* audio = audio_alloc();
    for(;;) zelk_event_loop_run(audio->event_loop);
    return 0;
}

bool audio_play_file(Audio* audio, const char* path) {
    zelk_check(audio && path);
    bool result = false;
    AudioMessage m = message_of(AudioMessageTypePlayFile);
    // The message carries pointers to this local and to the caller's path, which stay valid
    // because send waits for the handling.
    m.result = &result;
    m.file_name = path;
    send(audio, m, true);
    return result;
}

void audio_stop(Audio* audio) {
    AudioMessage m = message_of(AudioMessageTypeStop);
    send(audio, m, false);
}

void audio_set_volume(Audio* audio, float volume) {
    zelk_check(volume_valid(volume));
    AudioMessage m = message_of(AudioMessageTypeSetVolume);
    m.set_volume = volume;
    send(audio, m, false);
}

float audio_get_volume(Audio* audio) {
    float volume = 0.0f;
    AudioMessage m = message_of(AudioMessageTypeGetVolume);
    m.get_volume = &volume;
    send(audio, m, true);
    return volume;
}

ZelkPubSub* audio_get_pubsub(Audio* audio) {
    zelk_check(audio);
    return audio->event_pubsub;
}
