// The card host driver: command path and block transfers by the internal
// DMA with completion from the interrupt handler; the SD and eMMC start-up
// sequences are in zelk_hal_sdmmc_card.cpp.
#include "zelk_hal_sdmmc.h"
#include "zelk_hal_sdmmc_i.h"

#include "zelk_hal_cortex.h"
#include "zelk_hal_gpio.h"
#include "zelk_hal_interrupt.h"
#include "zelk_hal_reg.h"

#include <chip/bus.h>
#include <chip/regs.h>
#include <chip/sdmmc.h>

#include <zelk/core/check.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

#include <algorithm>
#include <cstring>

// Sends card commands by polling and moves 512-byte blocks by DMA, one command per chunk. A block
// transfer arms the DMA and data path, sends the command, then unmasks the data interrupts; the
// handler stops the card, records errors in the shared transfer context and signals the waiting
// caller, by event flag or by a polled word. The card must have been brought up first, because the
// range check, addressing mode and relative address come from the state that start-up fills in. A
// failed transfer shuts the data path down and leaves the card marked not alive until start-up
// succeeds again.
#define TAG "ZelkHalSDMMC"

namespace sdmmc {

// Shared with the start-up sequences. card_rca must be right before CMD13 or CMD55 is sent, and
// info.type before a block transfer, since it decides how addresses are encoded.
SdMmc sdmmc1;

namespace {

// Card status (R1) error bits and the error they stand for.
// clang-format off
constexpr struct {
    uint32_t bit;
    uint32_t error;
} kR1Errors[] = {
    {1u << 31, ZelkHalSdErrorAddrOutOfRange}, {1u << 30, ZelkHalSdErrorAddrMisaligned},
    {1u << 29, ZelkHalSdErrorBlockLenErr},    {1u << 28, ZelkHalSdErrorEraseSeqErr},
    {1u << 27, ZelkHalSdErrorBadEraseParam},  {1u << 26, ZelkHalSdErrorWriteProtViolation},
    {1u << 24, ZelkHalSdErrorLockUnlockFailed}, {1u << 23, ZelkHalSdErrorComCrcFailed},
    {1u << 22, ZelkHalSdErrorIllegalCmd},     {1u << 21, ZelkHalSdErrorCardEccFailed},
    {1u << 20, ZelkHalSdErrorCcErr},          {1u << 19, ZelkHalSdErrorGeneralUnknownErr},
    {1u << 18, ZelkHalSdErrorStreamReadUnderrun}, {1u << 17, ZelkHalSdErrorStreamWriteOverrun},
    {1u << 16, ZelkHalSdErrorCidCsdOverwrite}, {1u << 15, ZelkHalSdErrorWpEraseSkip},
    {1u << 14, ZelkHalSdErrorCardEccDisabled}, {1u << 13, ZelkHalSdErrorEraseReset},
    {1u << 3, ZelkHalSdErrorAkeSeqErr},
};
// clang-format on

uint32_t r1_errors(uint32_t status) {
    // One status can carry several errors, so they are ORed. Bits outside the table add nothing:
    // 0x00400900 gives just IllegalCmd from bit 22, while the state field and the ready bit are
    // ignored.
    uint32_t errors = 0;
    for(const auto& e : kR1Errors) {
        if(status & e.bit) errors |= e.error;
    }
    return errors;
}

// Asks by CMD13 and takes the 4-bit state from bits 12..9 of the status: 0x900 >> 9 is 4, the
// transfer state. If the command or the status reports an error, the state is SdCardStateError and
// `error` holds the bits.
uint32_t card_state(uint32_t* error) {
    *error = command_r1(13, sdmmc1.card_rca << 16);
    return *error ? SdCardStateError : (reg_read(CHIP_SDMMC_RESP1) >> 9) & 0xFu;
}

}  // namespace

// Sends one command and waits for its end; returns the error bits.
uint32_t send_command(uint32_t index, uint32_t argument, Resp resp, uint32_t extra) {
    // A flag left from an earlier command would end the wait below at once with the wrong result.
    reg_write(CHIP_SDMMC_ICR,
              CHIP_SDMMC_STA_CCRCFAIL | CHIP_SDMMC_STA_CTIMEOUT | CHIP_SDMMC_STA_CMDREND | CHIP_SDMMC_STA_CMDSENT);
    reg_write(CHIP_SDMMC_ARG, argument);
    uint32_t wait = resp == Resp::None         ? 0
                    : resp == Resp::Short      ? CHIP_SDMMC_CMD_WAITRESP_SHORT
                    : resp == Resp::ShortNoCrc ? CHIP_SDMMC_CMD_WAITRESP_NOCRC
                                               : CHIP_SDMMC_CMD_WAITRESP_LONG;
    // Setting CPSMEN starts the command, so the argument has to be in its register before this
    // write.
    reg_write(CHIP_SDMMC_CMD, index | wait | extra | CHIP_SDMMC_CMD_CPSMEN);
    // Without a response the end of sending is the sole sign of completion; with one, a hardware
    // timeout or a CRC failure ends the wait as well.
    const uint32_t done = resp == Resp::None
                              ? CHIP_SDMMC_STA_CMDSENT
                              : CHIP_SDMMC_STA_CMDREND | CHIP_SDMMC_STA_CTIMEOUT | CHIP_SDMMC_STA_CCRCFAIL;
    // A software limit of 100 ms in case none of the flags comes up. This is a busy wait, and the
    // interrupt handler goes through it too when it sends CMD12.
    ZelkHalCortexTimer timer = zelk_hal_cortex_timer_get(100000);
    uint32_t sta;
    while(!((sta = reg_read(CHIP_SDMMC_STA)) & done)) {
        if(zelk_hal_cortex_timer_is_expired(timer)) return ZelkHalSdErrorTimeout;
    }
    reg_write(CHIP_SDMMC_ICR,
              CHIP_SDMMC_STA_CCRCFAIL | CHIP_SDMMC_STA_CTIMEOUT | CHIP_SDMMC_STA_CMDREND | CHIP_SDMMC_STA_CMDSENT);
    if(sta & CHIP_SDMMC_STA_CTIMEOUT) return ZelkHalSdErrorTimeout;
    // The OCR response to CMD1 and ACMD41 carries no valid CRC, so a CRC failure there is normal
    // and the response is still good.
    if((sta & CHIP_SDMMC_STA_CCRCFAIL) && resp != Resp::ShortNoCrc) return ZelkHalSdErrorComCrcFailed;
    return ZelkHalSdErrorNone;
}

// A command with an R1 response: transport errors, then the card's own.
uint32_t command_r1(uint32_t index, uint32_t argument, uint32_t extra) {
    uint32_t error = send_command(index, argument, Resp::Short, extra);
    if(error) return error;
    // The response register is read after a clean transport only; otherwise it could still hold
    // the answer to an earlier command.
    return r1_errors(reg_read(CHIP_SDMMC_RESP1));
}

// CMD55 makes the card take the next command as an application command, so nothing may be sent
// between the two. `extra` goes with the second one alone: CMD55 moves no data and must not carry
// the data transfer flag.
uint32_t app_command_r1(uint32_t index, uint32_t argument, uint32_t extra) {
    uint32_t error = command_r1(55, sdmmc1.card_rca << 16);
    return error ? error : command_r1(index, argument, extra);
}

// Polls at least once, even with a timeout of 0. A CMD13 that fails counts as not ready yet, so
// polling goes on until the time is up.
bool wait_for_transfer_state(uint32_t timeout_us) {
    ZelkHalCortexTimer timer = zelk_hal_cortex_timer_get(timeout_us);
    do {
        uint32_t error;
        if(card_state(&error) == SdCardStateTransfer) return true;
    } while(!zelk_hal_cortex_timer_is_expired(timer));
    return false;
}

// Changes the divider field alone, so bus width and flow control set earlier survive. The mask
// keeps a too large divider out of the neighbouring bits.
void set_clock_divider(uint32_t divider) {
    reg_modify(CHIP_SDMMC_CLKCR, CHIP_SDMMC_CLKCR_CLKDIV_MASK, divider & CHIP_SDMMC_CLKCR_CLKDIV_MASK);
}

// 1-bit bus, hardware flow control, 400 kHz, powered, and the 74 clocks the
// card needs after power-up.
void host_power_on() {
    // Writes the whole register, which also drops a wide bus or DDR setting left by an earlier
    // start-up. 160 MHz / 800 kHz gives divider 200.
    reg_write(CHIP_SDMMC_CLKCR, CHIP_SDMMC_CLKCR_HWFC_EN | (kZelkHalSdmmcKernelClockHz / (2 * kInitClockHz)));
    reg_write(CHIP_SDMMC_POWER, 3);
    const uint32_t clock =
        zelk_hal_sdmmc_card_clock_hz(kZelkHalSdmmcKernelClockHz, kZelkHalSdmmcKernelClockHz / 800000);
    // 74 clocks at 400 kHz take 185 us; the extra 1 makes up for the division rounding down.
    zelk_hal_cortex_delay_us(74000000u / clock + 1);
}

// The four words of a long response (CID, CSD).
void read_long_response(uint32_t r[4]) {
    // The response registers lie 4 bytes apart, and r[0] gets the most significant word; both
    // decoders below rely on that order.
    for(uint32_t i = 0; i < 4; ++i) r[i] = reg_read(CHIP_SDMMC_RESP1 + 4 * i);
}

// Decodes the SD layout of the CID, in which fields cross word borders; eMMC has its own decoder.
// The two strings are terminated by hand, because the card sends bare characters.
void cid_decode(const uint32_t r[4]) {
    ZelkHalSdInfo& info = sdmmc1.info;
    info.manufacturer_id = r[0] >> 24;
    info.oem_id[0] = char(r[0] >> 16);
    info.oem_id[1] = char(r[0] >> 8);
    info.oem_id[2] = 0;
    info.product_name[0] = char(r[0]);
    info.product_name[1] = char(r[1] >> 24);
    info.product_name[2] = char(r[1] >> 16);
    info.product_name[3] = char(r[1] >> 8);
    info.product_name[4] = char(r[1]);
    info.product_name[5] = 0;
    info.product_revision_major = r[2] >> 28;
    info.product_revision_minor = (r[2] >> 24) & 0xF;
    // The serial number spans two words: r[2] = 0x10123456 and r[3] = 0x78017500 give 0x12345678.
    info.product_serial_number = (r[2] & 0xFFFFFFu) << 8 | r[3] >> 24;
    // The year is an 8-bit offset from 2000. With r[3] = 0x78017500 the offset is 0x17, so 2023,
    // and the month below is 5.
    info.manufacturing_year = 2000 + ((r[3] >> 12) & 0xFF);
    info.manufacturing_month = (r[3] >> 8) & 0xF;
}

// SD CSD version 2 (structure 1) gives the size in 512 KiB units; SD
// version 1 and every eMMC CSD (whose structure 1 is another layout) by
// C_SIZE, C_SIZE_MULT and READ_BL_LEN.
void csd_decode(const uint32_t r[4], bool mmc) {
    CardCSDInfo& csd = sdmmc1.csd;
    ZelkHalSdInfo& info = sdmmc1.info;
    csd.structure = r[0] >> 30;
    csd.read_bl_len = (r[1] >> 16) & 0xF;
    if(csd.structure == 1 && !mmc) {
        // A 22-bit size across two words. r[2] = 0x3B370000 with the low bits of r[1] zero gives
        // 15159, so 15160 * 1024 = 15523840 blocks of 512 bytes.
        csd.device_size = (r[1] & 0x3F) << 16 | r[2] >> 16;
        info.logical_block_count = (csd.device_size + 1) * 1024;
    } else {
        csd.device_size = (r[1] & 0x3FF) << 2 | r[2] >> 30;
        csd.device_size_mul = (r[2] >> 15) & 7;
        // Needs 64 bits: size 4095, multiplier 7 and block length exponent 11 make 4 GiB, one more
        // than 32 bits can hold. With exponent 9 the result is 1 GiB, or 2097152 blocks. For a
        // high capacity eMMC the start-up code replaces this count with the one from the extended
        // CSD.
        uint64_t bytes = uint64_t(csd.device_size + 1) << (csd.device_size_mul + 2) << csd.read_bl_len;
        info.logical_block_count = uint32_t(bytes / kBlockSize);
    }
    // Reported as 512 whatever READ_BL_LEN says, since transfers and CMD16 use that length.
    info.logical_block_size = kBlockSize;
}

// A short data read into `buffer` (SD status, SCR, switch status, extended
// CSD) by the DMA, polled: the data command `index` (an application command
// when `app`) with `argument`, in blocks of 2^`block_log2` bytes.
uint32_t read_register_data(uint32_t index, bool app, uint32_t argument, uint8_t* buffer, uint32_t size,
                            uint32_t block_log2, uint32_t timeout_us) {
    // The data interrupts must be masked here: this function polls the same flags that the
    // interrupt handler would clear. Block transfers leave the mask at 0 when they return.
    reg_write(CHIP_SDMMC_ICR, CHIP_SDMMC_STATIC_FLAGS);
    reg_write(CHIP_SDMMC_DTIMER, kDataTimeoutClocks);
    reg_write(CHIP_SDMMC_DLEN, size);
    reg_write(CHIP_SDMMC_IDMABASE0, chip_dma_address(buffer));
    reg_write(CHIP_SDMMC_IDMACTRL, 1);
    // The data path is armed before the command goes out, so that it is ready when the card starts
    // sending. The block length is an exponent: 3 for the 8-byte SCR, 6 for the 64-byte statuses,
    // 9 for the extended CSD.
    reg_write(CHIP_SDMMC_DCTRL, CHIP_SDMMC_DCTRL_DTEN | CHIP_SDMMC_DCTRL_DTDIR | block_log2 << 4);
    uint32_t error = app ? app_command_r1(index, argument, CHIP_SDMMC_CMD_CMDTRANS)
                         : command_r1(index, argument, CHIP_SDMMC_CMD_CMDTRANS);
    ZelkHalCortexTimer timer = zelk_hal_cortex_timer_get(timeout_us);
    // Skipped when the command failed, as no data will follow. CRC failure, hardware timeout and
    // overrun share one error code here; DataTimeout means that the software timer ran out.
    while(!error) {
        uint32_t sta = reg_read(CHIP_SDMMC_STA);
        if(sta & CHIP_SDMMC_STA_DATAEND) break;
        if(sta & (CHIP_SDMMC_STA_DCRCFAIL | CHIP_SDMMC_STA_DTIMEOUT | CHIP_SDMMC_STA_RXOVERR))
            error = ZelkHalSdErrorDataCrcFail;
        if(zelk_hal_cortex_timer_is_expired(timer)) error = ZelkHalSdErrorDataTimeout;
    }
    // Runs on success and failure alike. Some callers pass a buffer on their stack, so the DMA
    // must be off before this returns.
    reg_write(CHIP_SDMMC_IDMACTRL, 0);
    reg_write(CHIP_SDMMC_DCTRL, 0);
    reg_write(CHIP_SDMMC_ICR, CHIP_SDMMC_STATIC_FLAGS);
    return error;
}

}  // namespace sdmmc

using namespace sdmmc;

namespace {

// Enabled plus one of the four direction bits while a transfer runs, 0 when idle. The two Multi
// bits tell the handler that the card needs CMD12 at the end.
enum : uint32_t {
    SdMmcDmaStateEnabled = 1,
    SdMmcDmaStateRxMulti = 2,
    SdMmcDmaStateRxSingle = 4,
    SdMmcDmaStateTxMulti = 8,
    SdMmcDmaStateTxSingle = 16,
};
enum : uint32_t { SdMmcDmaEventComplete = 1, SdMmcDmaEventError = 2 };

// Filled by start_dma before the data interrupts are unmasked, then updated by the handler until
// it signals the end.
struct SdMmcDmaContext {
    uint8_t* rx_buffer;
    uint32_t rx_size;
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    volatile uint32_t state;
    // Error bits gathered by the handler; they must be written before the event is set, as the
    // waiting side then logs them.
    volatile uint32_t error;
    // Null means no RTOS: completion then goes through event_flags, which wait_dma polls.
    ZelkEventFlag* event;
    volatile uint32_t event_flags;
};

SdMmcDmaContext sdmmc_dma_context;
// The DMA needs word-aligned memory: a misaligned buffer goes through this
// one, several blocks per command (one block a command made a file read
// into a misaligned buffer, such as a download's send buffer behind its
// headers, cost a command per 512 bytes).
constexpr uint32_t kBounceBlocks = 8;
// 8 blocks, 4 KiB. A single static buffer, which is one reason why two transfers must not overlap.
alignas(4) uint8_t s_bounce[kBounceBlocks * kBlockSize];

// clang-format off
const GpioPin kPins[] = {
    {CHIP_GPIOA_BASE + 2 * 0x400, 1u << 12},  // CK PC12
    {CHIP_GPIOA_BASE + 3 * 0x400, 1u << 2},   // CMD PD2
    {CHIP_GPIOA_BASE + 2 * 0x400, 1u << 8},   // D0-D3 PC8-PC11
    {CHIP_GPIOA_BASE + 2 * 0x400, 1u << 9},
    {CHIP_GPIOA_BASE + 2 * 0x400, 1u << 10},
    {CHIP_GPIOA_BASE + 2 * 0x400, 1u << 11},
};
// clang-format on
constexpr uint32_t kRccAhb2Enr1Sdmmc1 = 1u << 27;

constexpr uint32_t kDataErrors =
    CHIP_SDMMC_STA_DCRCFAIL | CHIP_SDMMC_STA_DTIMEOUT | CHIP_SDMMC_STA_RXOVERR | CHIP_SDMMC_STA_TXUNDERR;

void set_event(SdMmcDmaContext* ctx, uint32_t event) {
    if(ctx->event) {
        zelk_event_flag_set(ctx->event, event);
    } else {
        ctx->event_flags = ctx->event_flags | event;
    }
}

// Data end is checked before the errors. On both paths the state is cleared before the event is
// set, so the woken caller finds the context idle and can start the next chunk.
void sdmmc_isr(void* context) {
    SdMmcDmaContext* ctx = static_cast<SdMmcDmaContext*>(context);
    uint32_t sta = reg_read(CHIP_SDMMC_STA);
    const bool multi = ctx->state & (SdMmcDmaStateRxMulti | SdMmcDmaStateTxMulti);
    if(sta & CHIP_SDMMC_STA_DATAEND) {
        // No transfer is waiting for this end, so the flag is dropped without signalling anyone.
        if(!(ctx->state & SdMmcDmaStateEnabled)) {
            reg_write(CHIP_SDMMC_ICR, CHIP_SDMMC_STA_DATAEND);
            return;
        }
        reg_write(CHIP_SDMMC_MASK, 0);
        reg_write(CHIP_SDMMC_DCTRL, 0);
        reg_write(CHIP_SDMMC_IDMACTRL, 0);
        // CMD18 and CMD25 run until the card is told to stop; the programmed length ends the host
        // side alone. A failed stop turns the transfer into an error although its data went
        // through.
        if(multi) {
            uint32_t error = command_r1(12, 0, CHIP_SDMMC_CMD_CMDSTOP);
            if(error) {
                ctx->error = ctx->error | error;
                reg_write(CHIP_SDMMC_ICR, CHIP_SDMMC_STATIC_FLAGS);
                ctx->state = 0;
                set_event(ctx, SdMmcDmaEventError);
                return;
            }
        }
        reg_write(CHIP_SDMMC_ICR, CHIP_SDMMC_STATIC_FLAGS);
        ctx->state = 0;
        set_event(ctx, SdMmcDmaEventComplete);
        return;
    }
    if(sta & kDataErrors) {
        uint32_t error = 0;
        if(sta & CHIP_SDMMC_STA_DCRCFAIL) error |= ZelkHalSdErrorDataCrcFail;
        if(sta & CHIP_SDMMC_STA_DTIMEOUT) error |= ZelkHalSdErrorDataTimeout;
        if(sta & CHIP_SDMMC_STA_RXOVERR) error |= ZelkHalSdErrorRxOverrun;
        if(sta & CHIP_SDMMC_STA_TXUNDERR) error |= ZelkHalSdErrorTxUnderrun;
        ctx->error = ctx->error | error;
        reg_write(CHIP_SDMMC_MASK, 0);
        // Resets the FIFO so that leftover data of the broken transfer does not reach the next
        // one.
        reg_write(CHIP_SDMMC_DCTRL, CHIP_SDMMC_DCTRL_FIFORST);
        // Sent for single-block transfers too. Its own error bits just join those already
        // recorded, so the transfer fails either way.
        ctx->error = ctx->error | command_r1(12, 0, CHIP_SDMMC_CMD_CMDSTOP);
        reg_write(CHIP_SDMMC_ICR, CHIP_SDMMC_STATIC_FLAGS);
        if((ctx->state & SdMmcDmaStateEnabled) && ctx->error) {
            reg_write(CHIP_SDMMC_IDMACTRL, 0);
            ctx->state = 0;
            set_event(ctx, SdMmcDmaEventError);
        }
        return;
    }
    // Acknowledges the remaining flags; one left set and unmasked would raise the interrupt again
    // at once.
    reg_write(CHIP_SDMMC_ICR, sta & CHIP_SDMMC_STATIC_FLAGS);
}

// These types take a byte address in the command, the others a block number: block 8 is sent as
// 4096 or as 8.
bool byte_addressed() { return sdmmc1.info.type == ZelkHalSdTypeSC || sdmmc1.info.type == ZelkHalSdTypeMMCLowCapacity; }

// Starts one DMA transfer; false when the command failed (already logged).
bool start_dma(bool read, uint8_t* buffer, uint32_t address, uint32_t count) {
    // A last check: transfer() already sends misaligned buffers through the bounce buffer.
    if(reinterpret_cast<uintptr_t>(buffer) & 3u) {
        zelk_crash(read ? "sdmmc_read_blocks_dma: data pointer is not aligned"
                        : "sdmmc_write_blocks_dma: data pointer is not aligned");
    }
    SdMmcDmaContext& ctx = sdmmc_dma_context;
    // Data interrupts stay masked until the command is through: the handler
    // clears every flag, the command's own included.
    reg_write(CHIP_SDMMC_MASK, 0);
    // An event left by an earlier transfer, for example one that finished just after its wait
    // timed out, would otherwise end the next wait too early.
    if(ctx.event) zelk_event_flag_clear(ctx.event, SdMmcDmaEventComplete | SdMmcDmaEventError);
    ctx.event_flags = 0;
    ctx.error = 0;
    const bool multi = count > 1;
    if(read) {
        ctx.rx_buffer = buffer;
        ctx.rx_size = count * kBlockSize;
        ctx.state = SdMmcDmaStateEnabled | (multi ? SdMmcDmaStateRxMulti : SdMmcDmaStateRxSingle);
    } else {
        ctx.tx_buffer = buffer;
        ctx.tx_size = count * kBlockSize;
        ctx.state = SdMmcDmaStateEnabled | (multi ? SdMmcDmaStateTxMulti : SdMmcDmaStateTxSingle);
    }
    reg_write(CHIP_SDMMC_DTIMER, kDataTimeoutClocks);
    reg_write(CHIP_SDMMC_DLEN, count * kBlockSize);
    reg_write(CHIP_SDMMC_IDMABASE0, chip_dma_address(buffer));
    reg_write(CHIP_SDMMC_IDMACTRL, 1);
    // DTDIR selects card to host; 9 is the block length exponent for 512 bytes.
    reg_write(CHIP_SDMMC_DCTRL, CHIP_SDMMC_DCTRL_DTEN | (read ? CHIP_SDMMC_DCTRL_DTDIR : 0) | 9u << 4);
    const uint32_t arg = byte_addressed() ? address * kBlockSize : address;
    // A single block uses CMD17 or CMD24, which end by themselves and need no CMD12.
    const uint32_t index = read ? (multi ? 18 : 17) : (multi ? 25 : 24);
    uint32_t error = command_r1(index, arg, CHIP_SDMMC_CMD_CMDTRANS);
    // No interrupt will come after a failed command, so the state is reset here. The data path is
    // still armed; transfer() shuts it down.
    if(error) {
        ctx.state = 0;
        if(read) {
            ZELK_LOG_E(TAG,
                       multi ? "SDMMC_CmdReadMultiBlock failed with error 0x%08x"
                             : "SDMMC_CmdReadSingleBlock failed with error 0x%08x",
                       (unsigned)error);
        } else {
            ZELK_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08x", (unsigned)error);
        }
        return false;
    }
    // Data may already have ended while the command was polled. Its flag is still set, because
    // send_command clears command flags alone, so unmasking raises the interrupt right away and no
    // completion is lost.
    reg_write(CHIP_SDMMC_MASK, CHIP_SDMMC_STA_DATAEND | kDataErrors);
    return true;
}

// Waits for Complete or Error; returns the event, 0 on timeout.
uint32_t wait_dma(size_t timeout_ms) {
    SdMmcDmaContext& ctx = sdmmc_dma_context;
    const uint32_t events = SdMmcDmaEventComplete | SdMmcDmaEventError;
    if(ctx.event) {
        uint32_t got = zelk_event_flag_wait(ctx.event, events, ZelkFlagWaitAny, (uint32_t)timeout_ms);
        // An error result, a timeout included, must not be read as event bits, so it becomes 0.
        return (got & ZelkFlagError) ? 0 : got & events;
    }
    ZelkHalCortexTimer timer = zelk_hal_cortex_timer_get((uint32_t)(timeout_ms * 1000));
    while(!(ctx.event_flags & events)) {
        if(zelk_hal_cortex_timer_is_expired(timer)) return 0;
    }
    return ctx.event_flags & events;
}

// `timeout_ms` applies to each DMA command and not to the whole call, so a misaligned buffer can
// take several times as long.
bool transfer(bool read, uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    if(count == 0) return true;
    // The sum is 64-bit so that an address near the top of the 32-bit range cannot wrap and pass.
    // A refusal here happens before the hardware is touched and leaves the card marked as it was.
    if(uint64_t(address) + count > sdmmc1.info.logical_block_count) {
        ZELK_LOG_E(TAG, "Address out of range");
        return false;
    }
    reg_write(CHIP_SDMMC_MASK, 0);
    reg_write(CHIP_SDMMC_ICR, CHIP_SDMMC_STATIC_FLAGS);
    zelk_hal_interrupt_set_isr(ZelkHalInterruptIdSdMmc1, sdmmc_isr, &sdmmc_dma_context);
    bool ok = true;
    while(count > 0 && ok) {
        const bool aligned = !(reinterpret_cast<uintptr_t>(buffer) & 3u);
        // An aligned buffer goes out in one command; a misaligned one of 20 blocks goes as 8, 8
        // and 4.
        const uint32_t n = aligned ? count : std::min(count, kBounceBlocks);
        uint8_t* dma = aligned ? buffer : s_bounce;
        if(!aligned && !read) memcpy(s_bounce, buffer, n * kBlockSize);
        if(!start_dma(read, dma, address, n)) {
            ZELK_LOG_E(TAG,
                       read ? "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx"
                            : "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx",
                       (unsigned long)n, (unsigned long)address);
            ok = false;
            break;
        }
        uint32_t event = wait_dma(timeout_ms);
        if(event == 0) {
            ZELK_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)n,
                       (unsigned long)address);
            ok = false;
        } else if(event & SdMmcDmaEventError) {
            ZELK_LOG_E(TAG, "DMA operation error 0x%08x for %lu blocks at 0x%08lx", (unsigned)sdmmc_dma_context.error,
                       (unsigned long)n, (unsigned long)address);
            ok = false;
        }
        if(!ok) break;
        // After a write the card may still be programming, and it takes the next data command in
        // the transfer state.
        if(!wait_for_transfer_state(kTransferStateWaitUs)) {
            ZELK_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                       (unsigned long)n, (unsigned long)address);
        }
        // Copied once the DMA has reported success, so data of a failed chunk does not reach the
        // caller; earlier chunks may already have.
        if(!aligned && read) memcpy(buffer, s_bounce, n * kBlockSize);
        buffer += n * kBlockSize;
        address += n;
        count -= n;
    }
    // After a timeout or a failed command the handler has not cleaned up. The DMA has to be
    // stopped here, or it could still use a buffer that the caller has taken back.
    if(!ok) {
        reg_write(CHIP_SDMMC_MASK, 0);
        reg_write(CHIP_SDMMC_IDMACTRL, 0);
        reg_write(CHIP_SDMMC_DCTRL, 0);
        sdmmc_dma_context.state = 0;
        reg_write(CHIP_SDMMC_ICR, CHIP_SDMMC_STATIC_FLAGS);
        sdmmc1.card_alive = false;
    }
    reg_write(CHIP_SDMMC_MASK, 0);
    // The handler is removed after the mask is 0, so no data interrupt arrives without one.
    zelk_hal_interrupt_set_isr(ZelkHalInterruptIdSdMmc1, nullptr, nullptr);
    return ok;
}

}  // namespace

// From 160 MHz, Normal gives divider 4 and 20 MHz, and High gives 2 and 40 MHz. Rounding down
// would give 3 and about 26.7 MHz, above the 25 MHz limit.
uint32_t zelk_hal_sdmmc_sd_clock_divider(uint32_t kernel_hz, ZelkHalSdSpeed speed) {
    // Without the 1.8 V switch an UltraHigh card is a high-speed card.
    const uint64_t limit = speed == ZelkHalSdSpeedNormal ? 25000000u : 50000000u;
    if(kernel_hz <= limit) return 0;
    // The card clock is kernel / (2 x divider): round the divider up so the
    // clock never exceeds the card's limit.
    return uint32_t((kernel_hz + 2 * limit - 1) / (2 * limit));
}

uint32_t zelk_hal_sdmmc_card_clock_hz(uint32_t kernel_hz, uint32_t divider) {
    return divider == 0 ? kernel_hz : kernel_hz / (2 * divider);
}

// May be called again to change mode: the event flag is allocated once and freed when going back
// to polling. The card is not touched but counts as not alive, so zelk_hal_sdmmc_init_card has to
// follow.
void zelk_hal_sdmmc_init(bool have_rtos) {
    if(have_rtos && !sdmmc_dma_context.event) sdmmc_dma_context.event = zelk_event_flag_alloc();
    if(!have_rtos && sdmmc_dma_context.event) {
        zelk_event_flag_free(sdmmc_dma_context.event);
        sdmmc_dma_context.event = nullptr;
    }
    sdmmc1.card_alive = false;
    ZELK_LOG_I(TAG, "Init OK");
}

bool zelk_hal_sdmmc_init_card() {
    sdmmc1.card_alive = false;
    for(const GpioPin& pin : kPins)
        zelk_hal_gpio_init_ex(&pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 12);
    reg_set(CHIP_RCC_CCIPR2, CHIP_RCC_CCIPR2_SDMMCSEL);
    reg_set(CHIP_RCC_AHB2ENR1, kRccAhb2Enr1Sdmmc1);
    zelk_delay_ms(135);
    const ZelkHalSdInfo blank = {};
    sdmmc1.info = blank;
    // Both sequences power the host up and send CMD0 themselves, so the SD attempt starts afresh.
    // The information is blanked in between because a half-finished eMMC attempt may have filled
    // in some fields.
    if(!init_mmc()) {
        ZELK_LOG_E(TAG, "MMC init failed, trying SD card");
        sdmmc1.info = blank;
        if(!init_sd()) {
            ZELK_LOG_E(TAG, "SD card init failed");
            reg_write(CHIP_SDMMC_POWER, 0);
            return false;
        }
    }
    sdmmc1.card_alive = true;
    return true;
}

bool zelk_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    return transfer(true, buffer, address, count, timeout_ms);
}

bool zelk_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    // The buffer is only read: the DMA direction is host to card.
    return transfer(false, const_cast<uint8_t*>(buffer), address, count, timeout_ms);
}

// Returns what the last start-up left, whether or not the card is still alive.
bool zelk_hal_sdmmc_get_card_info(ZelkHalSdInfo* info) {
    if(!info) zelk_crash("zelk_hal_sdmmc_get_card_info: info is NULL");
    *info = sdmmc1.info;
    return true;
}

// A remembered state: no command is sent, so a card that has gone is noticed at the next failing
// transfer.
bool zelk_hal_sd_alive() { return sdmmc1.card_alive; }
