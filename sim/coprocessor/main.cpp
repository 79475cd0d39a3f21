// coprocessor-sim: plays the network co-processor on a device's link.
//
//   coprocessor-sim --link-fd N [--control PATH] [--trace FILE] [options]
//   coprocessor-sim --listen PATH [--control PATH] [--trace FILE] [options]
//
// Options: --fault "<name> [arg]" or --fault name=arg (repeatable, as the
// control command takes it, e.g. --fault no-answer, --fault late=200),
// --switch <0..4|none> (the position reported once the device opens Input),
// --nwp-version TEXT (what device_info reports while network-processor slot 0
// holds no image), --rom-install-ms MS (the ROM boot loader's install time),
// and the Wi-Fi side's
// --wifi-aps FILE (the access-point table; by default wifi-access-points.txt
// beside the control socket), --wifi-net, --wifi-forward, --wifi-outbound,
// --wifi-name and --wifi-peer-udp (wifi_net.h), and --tls-dir DIR (the TLS
// key storage's files, tls_crypto.h; by default the state folder). Words in the environment
// variable KIVO_COPROCESSOR_SIM_ARGS are taken as further arguments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <power_cut/power_cut.h>

#include "coprocessor.h"
#include "server.h"
#include "sim_log.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: coprocessor-sim (--link-fd N | --listen PATH) [--control PATH] [--trace FILE]\n"
            "                       [--fault \"<name> [arg]\"]... [--switch <0..4|none>] [--nwp-version TEXT]\n"
            "                       [--rom-install-ms MS]\n"
            "                       [--hold-channel <0..9>]... [--wifi-aps FILE] [--state DIR] [--tls-dir DIR]\n"
            "                       [--wifi-net slirp|tap:NAME|none] [--wifi-forward [udp:]HOST_PORT:DEVICE_PORT]...\n"
            "                       [--wifi-outbound [udp:]PORT[=HOST_PORT]]... [--wifi-name NAME[=A.B.C.D]]...\n"
            "                       [--wifi-peer-udp PORT[:HOST_PORT]]...\n"
            "further arguments may come in KIVO_COPROCESSOR_SIM_ARGS (e.g. \"--fault no-answer\")\n");
}

}  // namespace

int main(int argc, char** argv) {
    coproc::ServerOptions options;
    coproc::Config config;
    config.channels.wifi.net.mode = coproc::WifiNetConfig::Mode::Slirp;
    config.channels.make_tls_crypto = coproc::make_tls_crypto_side;
    std::string trace_path;
    std::vector<std::string> faults;
    // The device starts us with fixed arguments; tests that need a fault from
    // the first byte on (a simulator that never answers) add theirs through
    // the environment the device passes on.
    std::vector<std::string> args(argv + 1, argv + argc);
    if(const char* extra = getenv("KIVO_COPROCESSOR_SIM_ARGS")) {
        std::istringstream words(extra);
        std::string word;
        while(words >> word) args.push_back(word);
    }
    for(size_t i = 0; i < args.size(); i++) {
        std::string arg = args[i];
        auto value = [&](std::string& out) {
            if(i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if(arg == "--link-fd" && value(v)) {
            char* end = nullptr;
            long fd = strtol(v.c_str(), &end, 10);
            if(*end != '\0' || fd < 0) {
                usage();
                return 2;
            }
            options.link_fd = (int)fd;
        } else if(arg == "--listen" && value(v)) {
            options.listen_path = v;
        } else if(arg == "--control" && value(v)) {
            options.control_path = v;
        } else if(arg == "--trace" && value(v)) {
            trace_path = v;
        } else if(arg == "--fault" && value(v)) {
            for(char& c : v) {
                if(c == '=') c = ' ';
            }
            faults.push_back(v);
        } else if(arg == "--switch" && value(v)) {
            if(v == "none")
                config.initial_switch = -1;
            else if(v.size() == 1 && v[0] >= '0' && v[0] <= '4')
                config.initial_switch = v[0] - '0';
            else {
                usage();
                return 2;
            }
        } else if(arg == "--hold-channel" && value(v)) {
            // A firmware that never opens that channel: it is not announced.
            if(v.size() != 1 || v[0] < '0' || v[0] > '9') {
                usage();
                return 2;
            }
            config.open_channels &= (uint16_t) ~(1u << (v[0] - '0'));
        } else if(arg.rfind("--wifi-", 0) == 0 && arg != "--wifi-aps" && value(v)) {
            std::string error;
            if(!coproc::wifi_net_option(arg, v, &config.channels.wifi.net, &error)) {
                coproc::sim_log("%s", error.c_str());
                return 2;
            }
        } else if(arg == "--wifi-aps" && value(v)) {
            config.channels.wifi.access_points_file = v;
        } else if(arg == "--state" && value(v)) {
            config.channels.state_folder = v;
        } else if(arg == "--tls-dir" && value(v)) {
            config.channels.tls_folder = v;
        } else if(arg == "--nwp-version" && value(v)) {
            config.channels.nwp_version = v;
        } else if(arg == "--rom-install-ms" && value(v)) {
            char* end = nullptr;
            const unsigned long ms = strtoul(v.c_str(), &end, 10);
            if(v.empty() || *end != '\0' || ms > 600000) {
                usage();
                return 2;
            }
            config.rom_install_ms = (uint32_t)ms;
        } else if(arg == "--help") {
            usage();
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    if((options.link_fd >= 0) == !options.listen_path.empty()) {
        usage();
        return 2;
    }
    // The access points live beside the control socket (the device's state
    // folder) unless named.
    if(config.channels.wifi.access_points_file.empty() && !options.control_path.empty()) {
        const size_t slash = options.control_path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : options.control_path.substr(0, slash);
        config.channels.wifi.access_points_file = folder + "/wifi-access-points.txt";
    }
    FILE* trace = nullptr;
    if(!trace_path.empty()) {
        trace = fopen(trace_path.c_str(), "w");
        if(!trace) {
            coproc::sim_log("cannot write the trace file %s: %s", trace_path.c_str(), strerror(errno));
            return 1;
        }
        config.trace_file = trace;
    }
    // The slot writes of the ROM boot loader count towards the device's
    // power cuts; a cut here takes the device down with us.
    if(!config.channels.state_folder.empty()) {
        power_cut_open(config.channels.state_folder);
        power_cut_set_handler([] { kill(getppid(), SIGKILL); });
    }
    int status;
    {
        coproc::Coprocessor core(config);
        for(const auto& fault : faults) {
            std::string error;
            if(!core.apply_fault(fault, error)) {
                coproc::sim_log("--fault %s: %s", fault.c_str(), error.c_str());
                if(trace) fclose(trace);
                return 2;
            }
        }
        status = coproc::server_run(core, options);
    }
    if(trace) fclose(trace);
    coproc::sim_log("stopped");
    return status;
}
