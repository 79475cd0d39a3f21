// Internal plumbing of the chip models: the bus dispatch, the interrupt
// controller's lines, persistent state files.
#pragma once

#include <chip/regs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace chip {

// A peripheral occupying [base, base + size) of the bus. Accesses arrive
// with the model lock held (one lock for the whole chip: the CPU is single
// and the device threads are few).
struct Peripheral {
    uint32_t base;
    uint32_t size;
    uint32_t (*read)(uint32_t offset);
    void (*write)(uint32_t offset, uint32_t value);
    // Registers read without the chip lock or a hold on task switches (a
    // status polled before every byte): true with the value, false for a
    // register that needs them. Optional.
    bool (*read_relaxed)(uint32_t offset, uint32_t* value) = nullptr;
    // The same for writes (a data register written byte by byte): true when
    // taken, false for a write that needs the lock. Optional.
    bool (*write_relaxed)(uint32_t offset, uint32_t value) = nullptr;
};

// Bytes a polled SPI1 driver wrote into the transmit FIFO without the chip
// lock, not yet handed to the attached device. The first ChipGuard taken
// after them hands them over before anything else runs under the lock, so a
// pin, a register or a reader sees them in the order the driver wrote them.
inline std::atomic<uint32_t> g_spi_fifo_tail{0};
inline std::atomic<uint32_t> g_spi_fifo_head{0};
void spi_fifo_drain();  // chip lock held

// The chip lock. Firmware reaches the models with interrupts held off (see
// ChipGuard), so that an interrupt handler never runs on a thread that holds
// it and no task switch comes while a task holds it: a task switched away
// holding it would leave the next task's access, and the device with it,
// waiting for good. A task taking it where it could be switched away halts
// the device ("chip: lock taken where a task switch can come").
class ChipLock {
public:
    void lock();
    void unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};
ChipLock& lock();

// Task switches and interrupts held off for a scope on a firmware thread
// (kern_switch_hold: a register access costs no trip through the kernel's
// lock); nothing on the simulation's own threads.
class FirmwareHold {
public:
    FirmwareHold();
    ~FirmwareHold();
    FirmwareHold(const FirmwareHold&) = delete;
    FirmwareHold& operator=(const FirmwareHold&) = delete;

private:
    bool held_;
};

// ChipGuards the calling thread holds now.
inline thread_local int t_chip_guards = 0;

// The chip lock for a scope, taken inside a FirmwareHold: every entry of the
// models that firmware may reach (tests run firmware start-up in tasks) takes
// the lock this way. A guard inside another on the same thread (a model
// reading a pin as the firmware shifts a byte to it) has both already and
// only counts itself: a polled bus costs a few such entries per byte.
class ChipGuard {
public:
    ChipGuard() : outer_(t_chip_guards++ == 0) {
        if(outer_) {
            hold_.emplace();
            lock().lock();
            if(g_spi_fifo_tail.load(std::memory_order_acquire) != g_spi_fifo_head.load(std::memory_order_relaxed)) {
                spi_fifo_drain();
            }
        }
    }
    ~ChipGuard() {
        --t_chip_guards;
        if(outer_) {
            lock().unlock();
            hold_.reset();  // released after the lock
        }
    }
    ChipGuard(const ChipGuard&) = delete;
    ChipGuard& operator=(const ChipGuard&) = delete;

private:
    bool outer_;
    std::optional<FirmwareHold> hold_;  // made before the lock is taken, released after
};

// Interrupt lines (NVIC numbering). A line is level-triggered: the handler
// runs while the level is high and the line is enabled; after the handler
// the level is looked at again.
void irq_level(uint32_t irq, bool high);
// The core's own exceptions (faults, NMI): a pending pulse.
void exception_raise(uint32_t exception);

// Maps a state file of `size` bytes, filled with `fill` when created.
// `created` tells whether it was new.
uint8_t* persist_map(const char* name, size_t size, uint8_t fill, bool* created);

// Memory behind a DMA address (see chip_dma_address).
uint8_t* dma_memory(uint32_t address);
// The same without faulting or counting as a use: NULL when unmapped.
const uint8_t* dma_memory_if_mapped(uint32_t address);

// Each model: its bus range and its return to power-on state (persistent
// parts are reloaded from the state folder).
Peripheral rcc_peripheral();
Peripheral pwr_peripheral();
Peripheral flash_peripheral();
Peripheral misc_peripheral_icache();
Peripheral misc_peripheral_syscfg();
Peripheral rng_peripheral();
Peripheral rtc_peripheral();
Peripheral tamp_peripheral();
Peripheral gpio_peripheral();
Peripheral exti_peripheral();
Peripheral usart_peripheral(uint32_t index);
Peripheral i2c_peripheral();
Peripheral spi_peripheral();
Peripheral dma_peripheral();
Peripheral core_peripheral_scs();
Peripheral core_peripheral_dwt();
Peripheral core_peripheral_dbgmcu();
Peripheral sdmmc_peripheral();
Peripheral sai_peripheral();
Peripheral ucpd_peripheral();
Peripheral octospi_peripheral();
Peripheral octospim_peripheral();
Peripheral tim5_peripheral();
Peripheral tim8_peripheral();
Peripheral spi2_peripheral();
void octospi_models_reset();
void scan_models_reset();
void sai_models_reset();
void ucpd_models_reset();
void sdmmc_models_reset();
Peripheral usb_otg_peripheral();
void usb_otg_models_reset();
void system_models_reset();
void rtc_models_reset();
void gpio_models_reset();
void usart_models_reset();
void bus_models_reset();  // I2C, SPI, DMA
void core_models_reset();
// OTP writes during flash programming.
void flash_memory_write(uint32_t address, uint32_t value);
// The option-byte word (OPTR) as programmed, kept in the state folder.
uint32_t flash_option_bytes();
// The main flash (flash.cpp): reads, quad-word programming (the flash
// controller's status bits as the result: EOP, or an error) and bank erase
// (`upper`: the bank at CHIP_FLASH_BANK2_BASE).
bool flash_main_contains(uint32_t address);
uint32_t flash_main_read32(uint32_t address, bool* mapped);
uint32_t flash_main_program_quad(uint32_t address, const uint32_t words[4]);
void flash_main_erase(bool upper);
void flash_models_reset();

// Hooks between models.
void request_system_reset();
// Transmit one byte on a USART (used by DMA); index 0..5.
void usart_transmit(uint32_t index, uint8_t byte);
// Starts DMA work for a request line that became ready.
void dma_service(uint32_t request);
bool rcc_lse_ready();
// The value of an RCC register (for models that follow a clock selection).
uint32_t rcc_register(uint32_t address);
void rcc_set_lse_css(bool detected, bool lse_ready);
void rcc_backup_domain_reset();
void rtc_backup_domain_reset();
void gpio_update_all();
// DMA: a peripheral with a request line asks for a transfer step.
// TX: returns true and the next byte when the channel serving `request`
// has one. RX: offers a byte; true when a channel took it.
bool dma_give_byte(uint32_t request, uint8_t byte);
// Whether an enabled GPDMA channel still addresses memory in
// [first, first + size): its source, its destination or its next
// linked-list item. Such a DMA window must keep its buffer.
bool dma_range_in_use(uint32_t first, uint32_t size);
// A peripheral that reads from memory (SAI, UCPD transmit) takes the next
// source data unit (1, 2 or 4 bytes as the channel's source width says) from
// the running channel serving `request`; false when none has data.
bool dma_take(uint32_t request, uint32_t* value);
// Takes up to `max` bytes at once from the running channel serving
// `request` (a peripheral that empties a block faster than anyone looks);
// returns how many.
size_t dma_take_bytes(uint32_t request, uint8_t* out, size_t max);
// Units the running channel serving `request` moves before its next event
// whose interrupt is enabled (half transfer, transfer complete); 0 when it
// waits for none.
uint32_t dma_units_to_event(uint32_t request);
// Bytes left in the block of the running channel serving `request` (0 when
// none runs).
uint32_t dma_remaining(uint32_t request);
// Whether a running channel serves `request` and has moved nothing of its
// block yet (it was set up for the next transfer).
bool dma_block_unstarted(uint32_t request);
// A channel serving the OCTOSPI1 request was enabled.
void octospi_dma_ready();
// The row scan's DMA moves with TIM5's clock, computed when looked at: the
// DMA model brings it up to now before a register access and lets it plan
// its next wanted edge after a write. Chip lock held.
void scan_catch_up();
void scan_plan();
// Whether the USART with this index has its DMA request enabled.
bool usart_dma_tx_enabled(uint32_t index);
bool usart_dma_rx_enabled(uint32_t index);

}  // namespace chip

namespace chip {

// The backup domain, kept in the state folder: what survives a reset while
// the battery holds (RCC BDCR, RTC set-up and calendar, TAMP backup registers).
struct BackupDomain {
    uint32_t magic;
    uint32_t bdcr;
    uint32_t bkp[CHIP_TAMP_BKP_COUNT];
    uint32_t rtc_prer;
    uint32_t rtc_cr;
    uint32_t rtc_privcfgr;
    uint32_t rtc_seccfgr;
    uint32_t tamp_seccfgr;
    uint32_t tamp_privcfgr;
    int64_t calendar_offset_us;  // calendar = host UTC time + this
    int32_t weekday_delta;       // weekday as written minus weekday of the date
    uint32_t reserved;
};
inline constexpr uint32_t kBackupDomainMagic = 0x424B5044u;
BackupDomain& backup_domain();

}  // namespace chip
