// The main command registry: the record "cli", created at start-up with
// the system's commands, and the banner of every main shell (the command
// line over TCP uses it).
//
// Threading: the registry is thread-safe (its own lock); the start hook
// runs once, in its start-up hook thread; the banner runs on a shell's
// thread and prints through its standard output.
#pragma once

#include "cli/cli_registry.h"

// The first start-up hook: allocates the registry, fills it, creates the
// record "cli" and brings the debug commands in line with the Debug flag.
void cli_on_system_start(void);

// Adds the eight device commands (flags ParallelSafe, stack 4096), then the
// commands of the start-up table, with their own stack sizes and flags.
void cli_commands_init(CliRegistry* registry);

// Adds (debug) or removes the debug commands gpio, factory_reset and otp,
// under the registry's lock.
void cli_commands_update_debug_mode(CliRegistry* registry, bool debug);

// Adds the debug commands to the record "cli" while the persistent Debug
// flag is set, and removes them otherwise.
void cli_command_update_debug_mode(void);

// The banner: the boxed product word, the welcome lines and, when the
// build version record exists, the firmware version.
void cli_main_motd(void* context);
