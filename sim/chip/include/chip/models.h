// Controls of the chip models for the simulation side only: device models
// of the board, the bench and tests. Firmware code never includes this.
//
// Persistent parts of the chip (backup SRAM, RTC backup registers and
// calendar offset, OTP, option bytes, the backup-domain clock setup) live in
// files of the device's state folder and survive a restart of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// State folder: set it before the first register access (reset.cpp sets it
// from --state DIR). Creates the folder when needed.
void chip_set_state_folder(const char* path);

// Resets every model to its power-on state and forgets the mapped state
// files, so that a test can start over with another state folder.
void chip_models_reset_for_test();

// ---------------------------------------------------------------------------
// Reset: what the chip does on a system reset request (the firmware's
// AIRCR write or an option-byte reload). The default re-executes the process
// with the same arguments; tests replace it.
void chip_set_reset_handler(std::function<void()> handler);
// A system reset as the reset line would give it (the bench's "reset").
void chip_system_reset();
// Tests: what a branch of the CPU into another program does instead of
// replacing the process (the address branched to). NULL restores it.
void chip_set_branch_handler(std::function<void(uint32_t vector_address)> handler);

// Runs on the resetting thread just before the process re-executes (the
// default reset), so that a model can hand what must outlive the reset to
// the new image: a descriptor meant to cross it loses its close-on-exec
// here, every other one the simulation opens keeps it. At most eight.
void chip_add_reexecute_hook(void (*hook)());

// ---------------------------------------------------------------------------
// The main flash's two banks (flash.cpp). At power-on and at every reset the
// chip starts the image in the bank that the option byte SWAP_BANK maps at
// the reset vector: the process goes on when it is that image, and is
// replaced by it otherwise. A bank without an image ends the process ("the
// device does not boot"). A program the firmware branched to in RAM is not
// a start and goes on. Called by the chip's reset before the kernel starts.
void chip_flash_power_on();
// The program a reset or power-on runs: the executable the device was first
// started from, which starts the image of the flash in turn.
const char* chip_power_on_program();
struct ChipFlashBank {
    bool at_reset_vector = false;   // mapped at CHIP_FLASH_BASE in this run
    bool after_next_reset = false;  // mapped there after the next reset (option bytes)
    std::string origin;             // "build" (the build's own image), "written" or "erased"
    size_t image_bytes = 0;         // of the ELF image it holds (0: none)
    std::string version;            // the firmware's version text in that image, if any
};
std::vector<ChipFlashBank> chip_flash_banks();  // physical banks 1 and 2

// ---------------------------------------------------------------------------
// Processor faults: sets the fault status (CFSR) and the fault address
// (MMFAR or BFAR, marked valid in CFSR when `address_valid`) and raises the
// exception (CHIP_EXC_MEMMANAGE, CHIP_EXC_BUSFAULT, CHIP_EXC_USAGEFAULT,
// CHIP_EXC_HARDFAULT, CHIP_EXC_NMI).
void chip_cpu_fault(uint32_t exception, uint32_t cfsr, uint32_t address, bool address_valid);
// Clock-security events: HSE (NMI with the RCC flag) and LSE (TAMP interrupt
// with the LSE CSS flag; `lse_stays_ready` keeps LSERDY set).
void chip_clock_security_hse();
void chip_clock_security_lse(bool lse_stays_ready);

// ---------------------------------------------------------------------------
// RTC: the calendar is host UTC time plus an offset in milliseconds, kept in
// the state folder. Moving the offset moves the calendar at once.
int64_t chip_rtc_get_offset_ms();
void chip_rtc_set_offset_ms(int64_t offset_ms);
// The calendar as milliseconds since 1970 (what the RTC would show now).
int64_t chip_rtc_now_ms();

// ---------------------------------------------------------------------------
// GPIO: drive a pin from outside (a device model or the bench). `port` 0 = A.
// Released pins read their pull (or their output when the firmware drives).
void chip_gpio_drive(uint32_t port, uint32_t pin, bool level);
void chip_gpio_release(uint32_t port, uint32_t pin);
bool chip_gpio_level(uint32_t port, uint32_t pin);
uint32_t chip_gpio_mode(uint32_t port, uint32_t pin);
// What the chip itself does to a pin: pulls it low, drives it high, or
// leaves it to the board (input, analog, released open-drain output).
enum class ChipGpioDrive { None, Low, High };
ChipGpioDrive chip_gpio_drive_of(uint32_t port, uint32_t pin);
// Calls `on_change` whenever the chip's own drive of the pin changes (every
// change, however short: the request line's 10 us pulse too). Runs with the
// chip lock held on the thread that made the change, often a firmware thread
// inside a critical section: it only notes the change. One watch per pin;
// a new one replaces the old.
void chip_gpio_watch(uint32_t port, uint32_t pin, std::function<void(ChipGpioDrive drive)> on_change);

// ---------------------------------------------------------------------------
// USART: index 0..5 = USART1, USART2, USART3, UART4, UART5, USART6.
// Bytes the firmware transmits go to the port's peer (if any); USART6's go
// to standard output and, when set, to a file.
struct ChipUsartPeer {
    std::function<void(uint8_t byte)> on_tx;
    // Instead of on_tx: each byte with the rate it left at (bits a second,
    // from BRR; 0 with the port unclocked).
    std::function<void(uint8_t byte, uint32_t rate)> on_tx_at = {};
};
void chip_usart_attach(uint32_t index, ChipUsartPeer peer);
void chip_usart_detach(uint32_t index);
// Called when a receiver that held bytes off (RTS) may take bytes again: a
// reception started, the FIFO was read or flushed. Runs with the chip lock
// held, often on a firmware thread inside a critical section: it only notes
// the event (and must not call back into the chip). NULL removes it.
void chip_usart_set_rx_space_callback(uint32_t index, std::function<void()> on_rx_space);
// Delivers bytes to the port's receiver (RX FIFO of 8 bytes, or a running
// receive DMA). Bytes that find the FIFO full set the overrun flag and are
// lost; with the receiver off they are lost too. With RTS enabled (CR3 RTSE)
// a full receiver holds the peer off instead: delivery stops at the first
// byte it cannot take, nothing is lost and no overrun is flagged, and the
// rx space callback tells when to offer the rest. Bytes waiting in the FIFO when a
// receive DMA starts move to the DMA buffer first, as on the chip. Returns
// the bytes taken.
size_t chip_usart_receive(uint32_t index, const uint8_t* data, size_t size);
// The same for bytes that the peer sent at `rate` bits a second: a receiver
// at another rate takes them garbled (uart_line.h), and a pending auto-baud
// measurement (RQR ABRRQ with CR2 ABREN) takes the next one: in the 0x55 and
// 0x7F modes it succeeds on that pattern only (ABRF, BRR set to `rate`) and
// fails on anything else (ABRE, the byte lost).
size_t chip_usart_receive_at(uint32_t index, const uint8_t* data, size_t size, uint32_t rate);
// Bytes the receiver takes now without an overrun: the room in its FIFO, or
// a FIFO's worth while a receive DMA runs or the receiver is off (where
// bytes go on at once, or are lost anyway). For a peer without flow control
// that sends no faster than the firmware reads, as a line at a real rate.
size_t chip_usart_rx_room(uint32_t index);
// The peer's RTS as this port's CTS input (true after reset). With CTS
// enabled (CR3 CTSE) and the peer not ready, the transmitter stalls: a DMA
// transmission does not start (or resume) and written bytes wait in the
// 8-byte transmit FIFO until the peer is ready again.
void chip_usart_set_peer_ready(uint32_t index, bool ready);
// Line errors on the next received byte: CHIP_USART_ISR_FE / NE / PE bits.
void chip_usart_inject_error(uint32_t index, uint32_t isr_bits);
void chip_usart6_set_output_file(const char* path);
// Paces transmission at the programmed byte rate (off by default).
void chip_usart_set_pacing(bool on);
// Everything USART6 sent, for tests (kept only while capturing).
void chip_usart6_capture(bool on);
std::string chip_usart6_captured();

// ---------------------------------------------------------------------------
// I2C1: devices by 7-bit address. A transfer to an address without device
// is not acknowledged.
struct ChipI2cDevice {
    uint8_t address7;
    std::function<void(bool read)> on_start;     // start or repeated start
    std::function<bool(uint8_t byte)> on_write;  // false: NACK
    std::function<uint8_t()> on_read;
    std::function<void()> on_stop;
};
void chip_i2c_attach(ChipI2cDevice device);
void chip_i2c_detach(uint8_t address7);

// SPI1: bytes shifted out, with the level of the chip-select line given by
// the board (the device model reads it through chip_gpio_level). Bytes
// written while the bus runs wait in the transmit FIFO and reach the device
// in runs, in order and before any later register or pin change: no pin
// changes within one call. `on_bytes`, when set, takes a run at once;
// otherwise `on_byte` takes each byte. Both run with the chip lock held.
struct ChipSpiDevice {
    std::function<void(uint8_t byte)> on_byte;
    std::function<void(const uint8_t* bytes, size_t size)> on_bytes;
};
void chip_spi_attach(ChipSpiDevice device);
// Hands what waits in the FIFO to the device now (a reader of the device's
// state calls it first).
void chip_spi_flush();

// ---------------------------------------------------------------------------
// RNG: the next read finds a seed error (or a clock error) flagged.
void chip_rng_inject_seed_error();
void chip_rng_inject_clock_error();

// ---------------------------------------------------------------------------
// SAI1 block A: what the speaker received. Every playback (block enabled to
// disabled) is recorded as a mono 16-bit WAV file in <state>/sai/, which
// keeps the latest recordings within the bytes <state>/sai-keep.txt states.
struct ChipSaiStats {
    bool enabled = false;        // the block is enabled now
    double rate_hz = 0;          // sample rate of the last playback
    uint64_t frames = 0;         // frames played since the process started
    uint64_t underruns = 0;      // frames without data (silence sent, OVRUDR set)
    uint32_t playbacks = 0;      // playbacks since the process started
    std::string last_recording;  // path of the last playback's WAV file
};
ChipSaiStats chip_sai_stats();
// The samples of a recording (empty when it cannot be read) and its rate.
std::vector<int16_t> chip_sai_read_recording(const std::string& path, uint32_t* rate_hz);
// Recording on (the default) or off for the playbacks that start later.
void chip_sai_set_recording(bool on);

// ---------------------------------------------------------------------------
// UCPD1: the port's CC lines and the wire to the device at the cable's other
// end (a USB-PD source model). The peer's callbacks run with the chip lock
// held, often on a firmware thread inside a critical section or interrupt:
// they only note the event for the peer's own thread.
struct ChipUcpdPeer {
    // A message the port sent (SOP, after the firmware started the
    // transmission): header and data objects, as on the wire.
    std::function<void(const uint8_t* data, size_t size)> on_message;
    // The port sent a Hard Reset.
    std::function<void()> on_hard_reset;
};
void chip_ucpd_attach_peer(ChipUcpdPeer peer);
// The voltage state the port's Rd sees on each CC line (0 none, 1 default
// USB current, 2 1.5 A, 3 3.0 A), as the peer's Rp gives it.
void chip_ucpd_set_cc(uint8_t cc1, uint8_t cc2);
// The peer sends an SOP message. The wire takes one message at a time: this
// waits (up to 100 ms of the device's time) until the port has handled the
// end of the one before and set its receive DMA up again. False when the port's receiver did not take it (receiver off, SOP
// reception off, the line not the one the receiver listens on) or it
// overran; the peer then gets no GoodCRC. With `bad_crc` the port sees a
// receive error at the message's end.
bool chip_ucpd_deliver(const uint8_t* data, size_t size, bool bad_crc = false);
// The peer signals Hard Reset; false when the port does not listen for it.
bool chip_ucpd_deliver_hard_reset();
// Fault: the port's next transmission is discarded (as when a message
// arrives while it sends): TXMSGDISC instead of TXMSGSENT, nothing on the wire.
void chip_ucpd_discard_next_transmission();
// Fault: the port raises no Type-C event until this is called with false.
void chip_ucpd_suppress_typec_events(bool suppress);
// Counters: transmissions sent and discarded, messages delivered, hard resets sent.
struct ChipUcpdStats {
    uint32_t sent = 0;
    uint32_t discarded = 0;
    uint32_t delivered = 0;
    uint32_t hard_resets_sent = 0;
    bool receiver_on = false;
    uint8_t cc_selected = 0;  // 1 or 2: the line the receiver listens on
};
ChipUcpdStats chip_ucpd_stats();

// ---------------------------------------------------------------------------
// OCTOSPI1 (indirect write, two data lines): every transfer as the clocked
// lines carry it, each byte four clock cycles (IO1 the odd bits, IO0 the
// even ones, the first cycle in bits 7 and 6). A DMA block arrives once the
// channel has completed; a byte written into the data register at once.
// The callback runs without the chip lock, or with it on a firmware thread
// for a written byte: it takes only its own lock.
struct ChipOctospiPeer {
    std::function<void(const uint8_t* data, size_t size)> on_transfer;
};
void chip_octospi_attach(ChipOctospiPeer peer);
struct ChipOctospiStats {
    uint64_t transfers = 0;
    uint64_t bytes = 0;
    double clock_hz = 0;  // of the last transfer
};
ChipOctospiStats chip_octospi_stats();

// The row scan: SPI2's shifted bytes (one row-select byte per scan line, fed
// by the scan DMA on TIM5's updates) and TIM5's passes over 24 lines. The
// scan is brought up to date when looked at (chip_scan_stats, a register
// access): the peer is then told the last `size` bytes shifted and how many
// went out since it was last told (`shifted`, at least `size`). It runs with
// the chip lock held and takes only its own lock.
using ChipSpi2Bytes = std::function<void(const uint8_t* last, size_t size, uint64_t shifted)>;
void chip_spi2_attach(ChipSpi2Bytes on_bytes);
struct ChipScanStats {
    bool running = false;  // TIM5 counting
    uint64_t passes = 0;
    uint64_t bytes = 0;  // row-select bytes shifted by the DMA
    double line_us = 0;
};
ChipScanStats chip_scan_stats();
