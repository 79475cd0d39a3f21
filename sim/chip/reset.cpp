#include <chip/models.h>
#include <chip/reset.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <power_cut/power_cut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// argv is not passed to constructors portably; /proc has it.
// Options: --state DIR (the device's state folder), --serial-log FILE (a copy
// of the USART6 output), --serial-pacing (USART bytes at their real rate).
void read_arguments() {
    FILE* f = fopen("/proc/self/cmdline", "rbe");
    if(!f) return;
    std::string all;
    char buffer[4096];
    size_t n;
    while((n = fread(buffer, 1, sizeof(buffer), f)) > 0) all.append(buffer, n);
    fclose(f);
    size_t pos = 0;
    std::string previous;
    while(pos < all.size()) {
        std::string arg(all.c_str() + pos);
        pos += arg.size() + 1;
        if(previous == "--state") chip_set_state_folder(arg.c_str());
        if(previous == "--serial-log") chip_usart6_set_output_file(arg.c_str());
        if(arg == "--serial-pacing") chip_usart_set_pacing(true);
        previous = arg;
    }
}

__attribute__((constructor(200))) void chip_reset() {
    // Only the firmware executable links this model; its main must not run
    // before the kernel knows it.
    read_arguments();
    power_cut_open(chip_state_folder());
    power_cut_arm_from_environment();
    chip_flash_power_on();
    KernConfig config;
    kern_process_init(config);
    kern_adopt_main_thread();
}

}  // namespace
