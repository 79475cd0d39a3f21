// The main registry's start: the record "cli" with the device commands, the
// table commands and, while the Debug flag is set, the debug commands.
#include "cli_u5.h"
#include "cli_commands_device.h"

#include <applications.h>
#include <cli_intercom.h>

#include <zelk_hal_nvm.h>

#include <zelk/core/record.h>

namespace {

// Start-up allocates a registry, fills it from two tables and only then creates the record, so
// whoever opens the record finds those commands already in place. The debug commands come last,
// because that step fetches the registry by opening the record. Commands from the tables here
// share one flag and one stack size, while the start-up table's rows bring their own. Calling the
// debug update again re-reads the flag and adds or removes its commands.
constexpr size_t kDirectCommandStack = 4096;

struct DirectCommand {
    const char* name;
    CliCommandExecuteCallback callback;
};

const DirectCommand kDeviceCommands[] = {
    {"device_info", cli_command_device_info},
    {"sysctl", cli_command_sysctl},
    {"display", cli_command_display},
    {"status_lights", cli_command_status_lights},
    {"light_sensor", cli_command_light_sensor},
    {"audio", cli_command_audio},
    {"sl_cli", cli_command_sl_cli},
    {"date", cli_command_date},
};

// Kept apart from the device commands because the name serves twice: to add a command and to find
// it for removal.
const DirectCommand kDebugCommands[] = {
    {"gpio", cli_command_gpio},
    {"factory_reset", cli_command_factory_reset},
    {"otp", cli_command_otp},
};

void add_direct(CliRegistry* registry, const DirectCommand& command) {
    cli_registry_add_command_ex(registry, command.name, CliCommandFlagParallelSafe, command.callback, nullptr,
                                kDirectCommandStack);
}

}  // namespace

void cli_commands_init(CliRegistry* registry) {
    for(const DirectCommand& command : kDeviceCommands) add_direct(registry, command);
    for(size_t i = 0; i < VARNOCK_CLI_COMMANDS_COUNT; ++i) {
        const VarnockInternalCommandApplication& command = VARNOCK_CLI_COMMANDS[i];
        // The table holds the flags as another type, and C++ needs a cast to get the enum. The
        // null context matches add_direct.
        cli_registry_add_command_ex(registry, command.name, (CliCommandFlag)command.flags, command.callback, nullptr,
                                    command.stack_size);
    }
}

void cli_commands_update_debug_mode(CliRegistry* registry, bool debug) {
    // One lock around the three, so that a shell's help lists all or none.
    cli_registry_lock(registry);
    for(const DirectCommand& command : kDebugCommands) {
        if(debug) {
            add_direct(registry, command);
        } else {
            cli_registry_delete_command(registry, command.name);
        }
    }
    cli_registry_unlock(registry);
}

void cli_command_update_debug_mode(void) {
    auto* registry = static_cast<CliRegistry*>(zelk_record_open(RECORD_CLI));
    cli_commands_update_debug_mode(registry, zelk_hal_nvm_is_flag_set(ZelkHalNvmFlagDebug));
    zelk_record_close(RECORD_CLI);
}

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    // Must come before the debug update, which opens this record instead of taking the registry as
    // an argument.
    zelk_record_create(RECORD_CLI, registry);
    cli_command_update_debug_mode();
}
