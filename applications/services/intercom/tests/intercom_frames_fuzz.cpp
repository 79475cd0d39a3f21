// The device side of the co-processor link on what the peer sends: the
// bytes of a synchronisation handshake, then whole frames as the receive
// DMA delivers them (1024 bytes each, the last one zero-filled). Each frame
// goes through the link's own check and dispatch: channels 0..9 get a
// receiver that checks what it is handed, Meta its real receiver, and a
// frame that fails the check the corrupted-frame dump and the error path
// (with error handling off, as while the flasher runs, so that it returns).
//
// Input: byte 0: bit 0 gives every frame a correct check value, so that the
// fuzzer gets past it; bits 1..7 the number of handshake bytes. Bytes 1 and
// 2: the channels (bit n: channel n) that have a receiver. Then the
// handshake bytes, then the frames.
#include "intercom.h"
#include "intercom_i.h"

#include <zelk/core/kernel.h>
#include <zelk/core/tests/fuzz/fuzz_runtime_objects.h>
#include <zelk/core/tests/fuzz/fuzz_runtime_shim.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal_nvm.h>
#include <zelk_hal_serial.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

// The board, as far as the link reaches it: the serial port is the peer,
// which answers the handshake with the fuzzer's bytes and then echoes what
// it is sent; the lines do nothing.
namespace {

struct Peer {
    ZelkHalSerialHandle handle{ZelkHalSerialIdUsart1, true};
    const uint8_t* bytes = nullptr;  // what the peer sends first
    size_t left = 0;
    std::deque<uint8_t> echo;
} peer;

}  // namespace

const GpioPin gpio_917_irq = {0, 1};

void zelk_hal_gpio_init(const GpioPin*, GpioMode, GpioPull, GpioSpeed) {}
void zelk_hal_gpio_add_int_callback(const GpioPin*, GpioExtiCallback, void*) {}
void zelk_hal_gpio_remove_int_callback(const GpioPin*) {}
void zelk_hal_gpio_write(const GpioPin*, bool) {}
bool zelk_hal_nvm_is_flag_set(ZelkHalNvmFlag) { return false; }
void zelk_hal_power_reset_917(bool) {}

ZelkHalSerialHandle* zelk_hal_serial_control_acquire(ZelkHalSerialId) { return &peer.handle; }
void zelk_hal_serial_init(ZelkHalSerialHandle*, uint32_t) {}
void zelk_hal_serial_set_hw_flow_control(ZelkHalSerialHandle*, ZelkHalSerialHwFlowControl) {}
void zelk_hal_serial_set_callback(ZelkHalSerialHandle*, ZelkHalSerialTxCallback, ZelkHalSerialRxCallback, void*) {}
size_t zelk_hal_serial_tx(ZelkHalSerialHandle*, const uint8_t* buffer, size_t size, uint32_t) {
    peer.echo.insert(peer.echo.end(), buffer, buffer + size);
    return size;
}
bool zelk_hal_serial_tx_wait_complete(ZelkHalSerialHandle*, uint32_t) { return true; }
bool zelk_hal_serial_rx_available(ZelkHalSerialHandle*) { return peer.left > 0 || !peer.echo.empty(); }
uint8_t zelk_hal_serial_rx(ZelkHalSerialHandle*) {
    if(peer.left > 0) {
        peer.left--;
        return *peer.bytes++;
    }
    if(peer.echo.empty()) abort();
    const uint8_t byte = peer.echo.front();
    peer.echo.pop_front();
    return byte;
}
bool zelk_hal_serial_clear(ZelkHalSerialHandle*, ZelkHalSerialDirection) {
    peer.left = 0;
    peer.echo.clear();
    return true;
}
void zelk_hal_serial_dma_tx(ZelkHalSerialHandle*, const uint8_t* buffer, size_t size) {
    // What the device sends is a whole, valid frame.
    IntercomFrame frame;
    if(size != sizeof frame) abort();
    memcpy(&frame, buffer, sizeof frame);
    if(frame.data_size == 0 || !intercom_frame_is_valid(&frame)) abort();
}
void zelk_hal_serial_dma_rx_start(ZelkHalSerialHandle*, uint8_t*, size_t) {}
void zelk_hal_serial_dma_rx_stop(ZelkHalSerialHandle*) {}

namespace {

Intercom* shared_link() {
    static Intercom* intercom = [] {
        fuzz_runtime_reset();
        Intercom* made = intercom_alloc();
        intercom_error_handling_disable(made);
        return made;
    }();
    return intercom;
}

struct Received {
    bool called = false;
} received;

void receiver(const uint8_t* data, size_t size, void* context) {
    auto* intercom = static_cast<Intercom*>(context);
    // The payload in place, as the peer sent it, never past the frame.
    if(received.called || data != intercom->rx_frame.data || size != intercom->rx_frame.data_size ||
       size > kIntercomFrameDataSize) {
        abort();
    }
    received.called = true;
}

std::string logged;
void keep_log(const char* text, size_t size) { logged.append(text, size); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 3) return 0;
    Intercom* intercom = shared_link();
    const bool fix_checks = data[0] & 1;
    const uint16_t receivers = uint16_t(data[1] | data[2] << 8);
    size_t at = 3;
    const size_t handshake = std::min<size_t>(data[0] >> 1, size - at);
    for(uint32_t id = 0; id < IntercomChannelIdMeta; id++) {
        IntercomChannel& channel = intercom->handles[id];
        zelk_event_flag_clear(channel.flags, ~0u);
        channel.rx_callback = (receivers >> id) & 1 ? receiver : nullptr;
        channel.callback_context = channel.rx_callback ? intercom : nullptr;
    }

    // A handshake that ends within its steps' time, whatever the peer sent.
    peer.bytes = data + at;
    peer.left = handshake;
    const uint32_t start = zelk_get_tick();
    intercom_sync_serial(intercom);
    if(zelk_get_tick() - start > 2 * 1000 + 10) abort();
    zelk_hal_serial_clear(&peer.handle, ZelkHalSerialDirectionTxRx);
    at += handshake;

    fuzz_log_set_sink(keep_log);
    while(at < size) {
        IntercomFrame& frame = intercom->rx_frame;
        const size_t n = std::min(size - at, sizeof frame);
        memset(&frame, 0, sizeof frame);
        memcpy(&frame, data + at, n);
        at += n;
        if(fix_checks && frame.data_size <= kIntercomFrameDataSize) frame.check = intercom_frame_check(&frame);
        const bool valid = intercom_frame_is_valid(&frame);

        uint32_t flags_before[IntercomChannelIdMeta];
        for(uint32_t id = 0; id < IntercomChannelIdMeta; id++) {
            flags_before[id] = zelk_event_flag_get(intercom->handles[id].flags);
        }
        const uint8_t id = frame.channel_id;
        const bool to_receiver = valid && id < IntercomChannelIdMeta && ((receivers >> id) & 1);
        const bool announces = valid && id == IntercomChannelIdMeta && frame.data_size == 2 &&
                               frame.data[0] == IntercomMetaTypeChannelReady && frame.data[1] < IntercomChannelIdMeta;
        if(!valid) {
            // A dump never shows the payload of the key-carrying channels.
            logged.clear();
            intercom_frame_dump(&frame);
            const bool hidden = logged.find("(not shown for this channel)") != std::string::npos;
            if(hidden != (id == IntercomChannelIdCryptoBackup || id == IntercomChannelIdTlsCrypto)) abort();
        }

        received = {};
        intercom_rx_frame(intercom);
        if(received.called != to_receiver) abort();
        for(uint32_t ch = 0; ch < IntercomChannelIdMeta; ch++) {
            uint32_t expected = flags_before[ch];
            if(announces && ch == frame.data[1]) expected |= IntercomChannelFlagPeerReady;
            if(zelk_event_flag_get(intercom->handles[ch].flags) != expected) abort();
        }
    }
    fuzz_log_set_sink(nullptr);
    return 0;
}
