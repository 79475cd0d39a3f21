// Command registry: a named, lock-protected table of commands that any
// module can add to. Shells (shell/cli_shell.h) look commands up here and run
// them, normally in a fresh thread named after the command.
//
// Threading rules:
//   - every call may come from any thread at any time; one recursive mutex
//     guards the table;
//   - the table returned by cli_registry_get_commands may only be read
//     between cli_registry_lock and cli_registry_unlock;
//   - misuse (NULL registry, name or callback, a name with a space, flags
//     holding both UseShellThread and DontAttachStdio) halts.
#pragma once

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

// The record the main registry is published under (by the service cli_u5).
#define RECORD_CLI "cli"

typedef struct PipeSide PipeSide;

// The shell acts on DontAttachStdio and UseShellThread; the other bits are
// carried for the commands' own users.
typedef enum : uint8_t {
    CliCommandFlagDefault = 0,
    CliCommandFlagParallelSafe = (1 << 0),
    CliCommandFlagInsomniaSafe = (1 << 1),
    CliCommandFlagDontAttachStdio = (1 << 2),
    CliCommandFlagUseShellThread = (1 << 3),
    CliCommandFlagExternal = (1 << 4),
} CliCommandFlag;

typedef void (*CliCommandExecuteCallback)(PipeSide* pipe, ZelkString* args, void* context);

typedef struct {
    void* context;
    CliCommandExecuteCallback execute_callback;
    CliCommandFlag flags;
    size_t stack_depth;  // bytes of the command thread's stack
} CliRegistryCommand;

typedef struct CliRegistry CliRegistry;

// The command table. Iteration follows registration order (a replaced
// command keeps its place).
typedef struct CliRegistryCommands CliRegistryCommands;

CliRegistry* cli_registry_alloc();
void cli_registry_free(CliRegistry* registry);

// Stack of 4096 bytes. A name that exists is replaced.
void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context);
void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size);
// The name is trimmed of spaces, "\n", "\r" and "\t" and its remaining
// spaces become '_'; the entry is removed if present.
void cli_registry_delete_command(CliRegistry* registry, const char* name);
// Copies the record into `result` when found.
bool cli_registry_get_command(CliRegistry* registry, const char* name, CliRegistryCommand* result);

void cli_registry_lock(CliRegistry* registry);
void cli_registry_unlock(CliRegistry* registry);
CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry);

size_t cli_registry_commands_count(const CliRegistryCommands* commands);
// Index below the count.
const ZelkString* cli_registry_commands_get_name(const CliRegistryCommands* commands, size_t index);
const CliRegistryCommand* cli_registry_commands_get(const CliRegistryCommands* commands, size_t index);
