// The Cortex-M33 core: interrupt controller, system control block, SysTick,
// cycle counter, MPU and debug registers, the vector table and processor
// faults.
//
// The interrupt controller delivers each exception through the simulated
// kernel (kern_irq_set_handler / kern_irq_raise on the exception number);
// the kernel runs it in interrupt context on the CPU's host thread, and the
// handler called is the one in the firmware's vector table. The kernel keeps
// the SysTick exception for its own tick.
#include "elf_image.h"
#include "model.h"

#include <chip/core.h>
#include <chip/models.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <algorithm>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace chip {
namespace {

struct Core {
    uint32_t enabled[5];
    uint32_t pending[5];
    uint8_t priority[CHIP_NVIC_LINES];
    bool level[CHIP_NVIC_LINES];
    uint32_t scs[0x1000 / 4];  // plain registers of the SCS block
    uint32_t dwt_ctrl;
    uint32_t cycle_base;
    uint32_t dbgmcu_cr;
    uint32_t basepri;
    uint32_t control;
};

Core s_core;
// Null until chip_cpu_set_vector_table runs. Until then set_pending only records the bit and
// raises nothing.
const ChipVector* s_vectors = nullptr;
std::function<void()>* s_reset_handler = nullptr;

// Callers must pass an address inside the 4 KiB block. The low two bits drop out in the division:
// 0xE000ED28 gives 0xD28 / 4 = word 842.
uint32_t& scs(uint32_t address) { return s_core.scs[(address - 0xE000E000u) / 4]; }

bool line_enabled(uint32_t irq) { return s_core.enabled[irq / 32] & (1u << (irq % 32)); }
bool line_pending(uint32_t irq) { return s_core.pending[irq / 32] & (1u << (irq % 32)); }

// The bit is recorded before the raise because dispatch looks for it. A disabled line keeps its
// bit, and the raise follows when scs_write enables the line.
void set_pending(uint32_t irq) {
    s_core.pending[irq / 32] |= 1u << (irq % 32);
    if(line_enabled(irq) && s_vectors) kern_irq_raise(CHIP_EXC_IRQ0 + irq);
}

// Registered for each exception by chip_cpu_set_vector_table, with the exception number carried in
// the context pointer. The guard covers the bookkeeping before and after the handler, but is
// released while the firmware's handler runs.
void dispatch(void* context) {
    uint32_t exception = (uint32_t)(uintptr_t)context;
    ChipVector vector = nullptr;
    {
        ChipGuard guard;
        if(exception >= CHIP_EXC_IRQ0) {
            uint32_t irq = exception - CHIP_EXC_IRQ0;
            if(!line_enabled(irq)) return;  // stays pending until enabled
            // The request was withdrawn between raise and delivery, for example by a write to
            // ICPR, and the input is low.
            if(!line_pending(irq) && !s_core.level[irq]) return;
            // Cleared before the handler runs, so that a request made during the handler sets the
            // bit again and is not lost.
            s_core.pending[irq / 32] &= ~(1u << (irq % 32));
        }
        vector = s_vectors ? s_vectors[exception] : nullptr;
    }
    if(!vector) kern_host_abort("chip: exception without vector");
    vector();
    if(exception >= CHIP_EXC_IRQ0) {
        ChipGuard guard;
        uint32_t irq = exception - CHIP_EXC_IRQ0;
        // An input still high after the handler has not been served, so the line becomes pending
        // again. A handler has to make its source drop the line to end the repetition.
        if(s_core.level[irq]) set_pending(irq);
    }
}

// The set and clear registers of a pair read the same word: ISER and ICER give enabled, ISPR and
// ICPR give pending. The 20 bytes of each range are the five words of those arrays.
uint32_t scs_read(uint32_t offset) {
    uint32_t address = 0xE000E000u + offset;
    if(address >= CHIP_NVIC_ISER && address < CHIP_NVIC_ISER + 20)
        return s_core.enabled[(address - CHIP_NVIC_ISER) / 4];
    if(address >= CHIP_NVIC_ICER && address < CHIP_NVIC_ICER + 20)
        return s_core.enabled[(address - CHIP_NVIC_ICER) / 4];
    if(address >= CHIP_NVIC_ISPR && address < CHIP_NVIC_ISPR + 20)
        return s_core.pending[(address - CHIP_NVIC_ISPR) / 4];
    if(address >= CHIP_NVIC_ICPR && address < CHIP_NVIC_ICPR + 20)
        return s_core.pending[(address - CHIP_NVIC_ICPR) / 4];
    if(address >= CHIP_NVIC_IPR && address < CHIP_NVIC_IPR + CHIP_NVIC_LINES) {
        uint32_t first = address - CHIP_NVIC_IPR;
        uint32_t v = 0;
        // Packs four priorities, lowest line in the lowest byte: 0x10, 0x20, 0x30, 0x40 read as
        // 0x40302010. The second condition stops at the last line's priority.
        for(uint32_t i = 0; i < 4 && first + i < CHIP_NVIC_LINES; ++i)
            v |= (uint32_t)s_core.priority[first + i] << (8 * i);
        return v;
    }
    if(address == CHIP_SYSTICK_VAL) return 0;
    return scs(address);
}

void scs_write(uint32_t offset, uint32_t value) {
    uint32_t address = 0xE000E000u + offset;
    if(address >= CHIP_NVIC_ISER && address < CHIP_NVIC_ISER + 20) {
        uint32_t word = (address - CHIP_NVIC_ISER) / 4;
        uint32_t newly = value & ~s_core.enabled[word];
        s_core.enabled[word] |= value;
        for(uint32_t bit = 0; bit < 32; ++bit) {
            uint32_t irq = word * 32 + bit;
            // Delivers what was held back while the line was disabled. enabled must be updated
            // first, since set_pending tests it before raising.
            if((newly & (1u << bit)) && (line_pending(irq) || s_core.level[irq])) set_pending(irq);
        }
        return;
    }
    if(address >= CHIP_NVIC_ICER && address < CHIP_NVIC_ICER + 20) {
        // Pending bits stay as they are, so a request on a disabled line is delivered once it is
        // enabled again.
        s_core.enabled[(address - CHIP_NVIC_ICER) / 4] &= ~value;
        return;
    }
    if(address >= CHIP_NVIC_ISPR && address < CHIP_NVIC_ISPR + 20) {
        uint32_t word = (address - CHIP_NVIC_ISPR) / 4;
        for(uint32_t bit = 0; bit < 32; ++bit) {
            if(value & (1u << bit)) set_pending(word * 32 + bit);
        }
        return;
    }
    if(address >= CHIP_NVIC_ICPR && address < CHIP_NVIC_ICPR + 20) {
        s_core.pending[(address - CHIP_NVIC_ICPR) / 4] &= ~value;
        return;
    }
    if(address >= CHIP_NVIC_IPR && address < CHIP_NVIC_IPR + CHIP_NVIC_LINES) {
        uint32_t first = address - CHIP_NVIC_IPR;
        for(uint32_t i = 0; i < 4 && first + i < CHIP_NVIC_LINES; ++i)
            s_core.priority[first + i] = (uint8_t)(value >> (8 * i));
        return;
    }
    if(address == CHIP_SCB_AIRCR) {
        if((value & 0xFFFF0000u) != CHIP_AIRCR_VECTKEY) return;  // writes without the key are ignored
        // Only the priority grouping is stored, so neither the key nor the reset request reads
        // back. It is stored before the request, which may not return.
        scs(address) = value & CHIP_AIRCR_PRIGROUP_MASK;
        if(value & CHIP_AIRCR_SYSRESETREQ) request_system_reset();
        return;
    }
    if(address == CHIP_SCB_CFSR) {
        scs(address) &= ~value;  // write one to clear
        return;
    }
    scs(address) = value;
}

uint32_t dwt_read(uint32_t offset) {
    if(offset == 0) return s_core.dwt_ctrl;
    // The counter is not stored but derived from the kernel's count, and the 32-bit result wraps
    // as the unsigned subtraction does. It reads 0 while disabled.
    if(offset == 4) return (s_core.dwt_ctrl & CHIP_DWT_CYCCNTENA) ? kern_cycle_count() - s_core.cycle_base : 0u;
    return 0;
}

void dwt_write(uint32_t offset, uint32_t value) {
    if(offset == 0) s_core.dwt_ctrl = value;
    // Moves the base so that counting goes on from the value written: writing 100 at cycle 5000
    // sets the base to 4900, and a read at cycle 5030 gives 130.
    if(offset == 4) s_core.cycle_base = kern_cycle_count() - value;
}

uint32_t dbgmcu_read(uint32_t offset) { return offset == 4 ? s_core.dbgmcu_cr : 0u; }
void dbgmcu_write(uint32_t offset, uint32_t value) {
    if(offset == 4) s_core.dbgmcu_cr = value;
}

// Filled from the front by chip_add_reexecute_hook; a null slot is free.
void (*s_reexecute_hooks[8])() = {};

// A new process image of `program` with the process's own arguments: the
// state folder, and with it the persistent parts of the chip, are kept.
// Returns only when the exec failed.
void execute_with_own_arguments(const char* program) {
    // Buffered output would be lost when exec replaces the process.
    fflush(nullptr);
    // The hooks run before the exec is tried, so they have already run if it fails and control
    // returns to the caller.
    for(auto* hook : s_reexecute_hooks) {
        if(hook) hook();
    }
    std::vector<char> all;
    FILE* f = fopen("/proc/self/cmdline", "rbe");
    if(f) {
        char buffer[4096];
        size_t n;
        while((n = fread(buffer, 1, sizeof(buffer), f)) > 0) all.insert(all.end(), buffer, buffer + n);
        fclose(f);
    }
    std::vector<char*> argv;
    // The arguments are stored end to end, each with its zero byte: "sim", "-x" start at 0 and 4.
    // The pointers lead into all, which must not change from here on.
    for(size_t pos = 0; pos < all.size(); pos += strlen(&all[pos]) + 1) argv.push_back(&all[pos]);
    argv.push_back(nullptr);
    kern_process_reexecute(program, argv.data());
}

// Starts the program named by chip_power_on_program, which can differ from the running one when
// that came from a flash bank. Coming back from the call means that the exec failed.
void reexecute() {
    execute_with_own_arguments(chip_power_on_program());
    kern_host_abort("chip: reset failed to restart the process");
}

std::function<void(uint32_t)>* s_branch_handler = nullptr;

// Leaves the firmware for the program at the start of SRAM. Returns when
// there is none.
void branch_to_sram() {
    void* sram = nullptr;
    size_t sram_size = 0;
    kern_sram_region(&sram, &sram_size);
    const uint8_t* image = static_cast<const uint8_t*>(sram) + 8;  // after the two vector words
    const size_t size = elf_image_size(image, sram_size - 8);
    if(size == 0) return;
    KernHostHeapScope host_heap;
    // Made without the close-on-exec flag, so the descriptor stays open in the program started
    // from it.
    int fd = memfd_create("sram-program", 0);
    if(fd < 0) return;
    size_t done = 0;
    // write may take fewer bytes than offered, hence the loop. A copy that stays incomplete is not
    // run.
    while(done < size) {
        ssize_t n = write(fd, image + done, size - done);
        if(n <= 0) break;
        done += size_t(n);
    }
    if(done == size) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
        // Not a reset: the program does not look for the flash's image.
        setenv("KIVO_SIM_SRAM_PROGRAM", "1", 1);
        execute_with_own_arguments(path);
        // Reached only when the exec failed. Left set, the variable would make chip_flash_power_on
        // in the next process return before it selects a bank.
        unsetenv("KIVO_SIM_SRAM_PROGRAM");
    }
    close(fd);
}

}  // namespace

// Only a change from low to high makes the line pending; repeating high does nothing. Going low
// leaves a pending bit set, and lines out of range are ignored.
void irq_level(uint32_t irq, bool high) {
    if(irq >= CHIP_NVIC_LINES) return;
    bool was = s_core.level[irq];
    s_core.level[irq] = high;
    if(high && !was) set_pending(irq);
}

// Without a vector table the exception is dropped, not remembered as a pending line would be.
void exception_raise(uint32_t exception) {
    if(s_vectors) kern_irq_raise(exception);
}

// Can return to the caller when an installed handler returns. Without one, the process is replaced
// or aborted.
void request_system_reset() {
    if(s_reset_handler && *s_reset_handler) {
        (*s_reset_handler)();
        return;
    }
    reexecute();
}

Peripheral core_peripheral_scs() { return {0xE000E000u, 0x1000u, scs_read, scs_write}; }
Peripheral core_peripheral_dwt() { return {0xE0001000u, 0x1000u, dwt_read, dwt_write}; }
Peripheral core_peripheral_dbgmcu() { return {0xE0044000u, 0x400u, dbgmcu_read, dbgmcu_write}; }

// Clearing the table makes the next chip_cpu_set_vector_table count as the first, so it registers
// the kernel handlers again. The reset and branch handlers are kept.
void core_models_reset() {
    s_core = Core{};
    s_vectors = nullptr;
}

}  // namespace chip

using namespace chip;

// Only the first table registers handlers with the kernel. A later one just replaces the pointer,
// which dispatch reads anew for each exception.
void chip_cpu_set_vector_table(const ChipVector* table) {
    ChipGuard guard;
    bool first = s_vectors == nullptr;
    s_vectors = table;
    if(!first) return;
    for(uint32_t exception = CHIP_EXC_NMI; exception < kChipVectorCount; ++exception) {
        if(exception == CHIP_EXC_SYSTICK) continue;  // the kernel's tick
        kern_irq_set_handler(exception, dispatch, (void*)(uintptr_t)exception);
    }
    // Lines that went high before the table was there.
    for(uint32_t irq = 0; irq < CHIP_NVIC_LINES; ++irq) {
        // Must follow the registration above, since set_pending now raises at once.
        if(line_enabled(irq) && (line_pending(irq) || s_core.level[irq])) set_pending(irq);
    }
}

void chip_cpu_set_basepri(uint32_t value) { s_core.basepri = value; }
void chip_cpu_set_control(uint32_t value) { s_core.control = value; }
void chip_cpu_isb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
void chip_cpu_dsb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Can return without an interrupt having come, so callers need to check their condition again in a
// loop.
void chip_cpu_wfi() { std::this_thread::yield(); }

// The boot loader address is tested first and ends the process, so an installed handler does not
// see it. A handler takes over all other addresses.
void chip_cpu_branch(uint32_t vector_address) {
    if(vector_address == CHIP_ROM_BOOTLOADER) {
        static const char text[] = "\r\nchip: ROM boot loader started; this device process ends here\r\n";
        kern_console_write(text, sizeof(text) - 1);
        _exit(0);
    }
    if(s_branch_handler && *s_branch_handler) {
        (*s_branch_handler)(vector_address);
        return;
    }
    if(vector_address == CHIP_SRAM_BASE) {
        branch_to_sram();
        // No host program behind the vector words: the chip would fault in
        // the image; the simulation resets instead, into the normal start
        // that the boot mode (Normal by then) gives.
        static const char text[] = "\r\nchip: no program at the start of SRAM; reset\r\n";
        kern_console_write(text, sizeof(text) - 1);
        request_system_reset();
    }
    // Nothing runnable there: the branch does not happen.
}

void chip_set_branch_handler(std::function<void(uint32_t vector_address)> handler) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    delete s_branch_handler;
    s_branch_handler = handler ? new std::function<void(uint32_t)>(std::move(handler)) : nullptr;
}

// An empty function is stored too; request_system_reset tests for it and then restarts the
// process.
void chip_set_reset_handler(std::function<void()> handler) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    delete s_reset_handler;
    s_reset_handler = new std::function<void()>(std::move(handler));
}

// Address and status are recorded before the exception is raised, so that the fault handler finds
// them. Status bits are added to those already there, which stay until the firmware clears them.
void chip_cpu_fault(uint32_t exception, uint32_t cfsr, uint32_t address, bool address_valid) {
    {
        ChipGuard guard;
        uint32_t status = cfsr;
        if(exception == CHIP_EXC_MEMMANAGE) {
            scs(CHIP_SCB_MMFAR) = address;
            if(address_valid) status |= CHIP_CFSR_MMARVALID;
        } else if(exception == CHIP_EXC_BUSFAULT) {
            scs(CHIP_SCB_BFAR) = address;
            if(address_valid) status |= CHIP_CFSR_BFARVALID;
        }
        scs(CHIP_SCB_CFSR) |= status;
    }
    exception_raise(exception);
}

void chip_system_reset() { chip::request_system_reset(); }

void chip_add_reexecute_hook(void (*hook)()) {
    ChipGuard guard;
    for(auto*& slot : s_reexecute_hooks) {
        // Adding the same hook twice keeps one entry. Stopping at the first free slot is enough,
        // as slots are never freed.
        if(slot == hook) return;
        if(!slot) {
            slot = hook;
            return;
        }
    }
    kern_host_abort("chip: too many reset hooks");
}
