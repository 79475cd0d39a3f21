// The computer on the USB port of a running device, and the bench command
// "net". An object of the firmware executable so that both take effect.
#include <bench/bench.h>
#include <board/coprocessor.h>
#include <usb_host/computer.h>

#include <kernel/host.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> process_arguments() {
    std::vector<std::string> arguments;
    FILE* f = fopen("/proc/self/cmdline", "rbe");
    if(!f) return arguments;
    std::string all;
    char buffer[4096];
    size_t n;
    while((n = fread(buffer, 1, sizeof(buffer), f)) > 0) all.append(buffer, n);
    fclose(f);
    for(size_t pos = 0; pos < all.size();) {
        arguments.emplace_back(all.c_str() + pos);
        pos += arguments.back().size() + 1;
    }
    return arguments;
}

void net_command(const std::vector<std::string>& args, bench::Reply& r) {
    if(args.empty()) {
        for(const std::string& line : usb_host::computer_status()) r.line(line);
        // The network behind Wi-Fi lives in the co-processor simulator.
        std::vector<std::string> wifi;
        std::string error;
        if(board_coprocessor_control("wifi net", &wifi, &error, 3000)) {
            for(const std::string& line : wifi) r.line("wifi " + line);
        }
        return;
    }
    if(args[0] == "ping") {
        const int count = args.size() > 1 ? atoi(args[1].c_str()) : 4;
        const int size = args.size() > 2 ? atoi(args[2].c_str()) : 56;
        if(count < 1 || count > 1000 || size < 8 || size > 1472) {
            r.fail("usage: net ping [COUNT (1-1000) [SIZE (8-1472)]]");
            return;
        }
        std::vector<std::string> lines;
        std::string error;
        if(!usb_host::computer_ping(count, size, &lines, &error)) {
            r.fail(error);
            return;
        }
        for(const std::string& line : lines) r.line(line);
        return;
    }
    if(args[0] == "cable" && args.size() == 2 && (args[1] == "0" || args[1] == "1")) {
        usb_host::computer_set_cable(args[1] == "1");
        return;
    }
    r.fail("usage: net | net ping [COUNT [SIZE]] | net cable 0|1");
}

// Before the bench answers (see bench::register_command).
__attribute__((constructor(205))) void register_commands() {
    bench::register_command(
        "net",
        "net: the computer on the USB port (mode, link, addresses, forwards) and, as \"wifi ...\" lines, the "
        "network behind Wi-Fi; net ping [COUNT "
        "[SIZE]]: echo to the device; net cable 0|1: unplug or plug the cable",
        net_command);
}

// After the chip's reset (constructor 200) and the bench (210): the computer
// joins the USB port.
__attribute__((constructor(240))) void connect_computer() {
    KernHostHeapScope host_heap;
    usb_host::ComputerConfig config;
    std::string error;
    if(!usb_host::computer_config_from_arguments(process_arguments(), getenv("KIVO_USB_NET"), &config, &error)) {
        fprintf(stderr, "usb-net: %s\n", error.c_str());
        exit(2);
    }
    usb_host::computer_start(config);
}

}  // namespace
