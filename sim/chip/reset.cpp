#include <chip/reset.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string s_state = ".";

// argv is not passed to constructors portably; /proc has it.
void read_arguments() {
    FILE* f = fopen("/proc/self/cmdline", "rb");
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
        if(previous == "--state") s_state = arg;
        previous = arg;
    }
}

__attribute__((constructor(200))) void chip_reset() {
    // Only the firmware executable links this model; its main must not run
    // before the kernel knows it.
    read_arguments();
    KernConfig config;
    kern_process_init(config);
    kern_adopt_main_thread();
}

}  // namespace

const char* chip_state_folder() { return s_state.c_str(); }
