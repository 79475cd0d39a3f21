// The main registry's start: the record "cli" with the table commands and
// the commands of this set that are built.
#include "cli_u5.h"

#include <applications.h>
#include <cli_intercom.h>

#include <zelk/core/record.h>

namespace {

constexpr size_t kDirectCommandStack = 4096;

}  // namespace

void cli_commands_init(CliRegistry* registry) {
    // Of the main set's own commands only sl_cli is built yet; device_info,
    // sysctl, display, status_lights, light_sensor, audio and date follow
    // with their services.
    cli_registry_add_command_ex(registry, "sl_cli", CliCommandFlagParallelSafe, cli_command_sl_cli, nullptr,
                                kDirectCommandStack);
    for(size_t i = 0; i < VARNOCK_CLI_COMMANDS_COUNT; ++i) {
        const VarnockInternalCommandApplication& command = VARNOCK_CLI_COMMANDS[i];
        cli_registry_add_command_ex(registry, command.name, (CliCommandFlag)command.flags, command.callback, nullptr,
                                    command.stack_size);
    }
}

void cli_command_update_debug_mode(void) {
    // Placeholder: the debug commands (gpio, factory_reset, otp) are not
    // built yet, so there is nothing to add or remove.
}

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    zelk_record_create(RECORD_CLI, registry);
    cli_command_update_debug_mode();
}
