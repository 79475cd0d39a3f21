/*
 * Keeps commands under unique names in a vector and hands out copies of them. Adding, deleting and
 * looking up each build a temporary string from the name, take the mutex through RegistryLock and
 * search with find. Listing works differently: the caller locks, fetches the table, walks it by
 * index and unlocks, because the index functions take no lock themselves. The registry owns its
 * name strings but never frees a command's context.
 */
#include "cli_registry.h"

#include <zelk/core/check.h>
#include <zelk/core/mutex.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kDefaultStackSize = 4096;

// Plain data without a destructor, so the vector can move entries about freely, but whoever
// removes one must free `name` by hand. `hash` must always be the hash of `name`, or find will
// miss the entry.
struct Entry {
    ZelkString* name;
    size_t hash;
    CliRegistryCommand command;
};

}  // namespace

// A hash-keyed table kept in registration order: a lookup compares the
// stored hashes before the texts, and help and completion list commands in
// the order their modules added them.
struct CliRegistryCommands {
    std::vector<Entry> entries;

    // The caller must hold the mutex. The result points into the vector and is good only until the
    // next add or delete. Different names can share a hash, hence the text comparison.
    Entry* find(const ZelkString* name) {
        const size_t hash = zelk_string_hash(name);
        for(Entry& entry : entries) {
            if(entry.hash == hash && zelk_string_equal(entry.name, name)) return &entry;
        }
        return nullptr;
    }
};

struct CliRegistry {
    ZelkMutex* mutex;
    CliRegistryCommands commands;
};

namespace {

// Holds the mutex for one scope and releases it on every way out. Copying is forbidden because
// each copy would release it once more.
class RegistryLock {
public:
    explicit RegistryLock(CliRegistry* registry) : registry_(registry) { cli_registry_lock(registry_); }
    ~RegistryLock() { cli_registry_unlock(registry_); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    CliRegistry* registry_;
};

}  // namespace

CliRegistry* cli_registry_alloc() {
    auto* registry = new CliRegistry();
    // Recursive, so that a thread already between cli_registry_lock and cli_registry_unlock can
    // still add, delete or look up commands without blocking on itself.
    registry->mutex = zelk_mutex_alloc(ZelkMutexTypeRecursive);
    return registry;
}

void cli_registry_free(CliRegistry* registry) {
    zelk_check(registry);
    // Waits until a current holder is finished. No thread may use the registry after this call.
    zelk_check(zelk_mutex_acquire(registry->mutex, ZelkWaitForever) == ZelkStatusOk);
    for(Entry& entry : registry->commands.entries) zelk_string_free(entry.name);
    registry->commands.entries.clear();
    zelk_check(zelk_mutex_release(registry->mutex) == ZelkStatusOk);
    zelk_mutex_free(registry->mutex);
    delete registry;
}

void cli_registry_add_command(CliRegistry* registry, const char* name, CliCommandFlag flags,
                              CliCommandExecuteCallback callback, void* context) {
    cli_registry_add_command_ex(registry, name, flags, callback, context, kDefaultStackSize);
}

void cli_registry_add_command_ex(CliRegistry* registry, const char* name, CliCommandFlag flags,
                                 CliCommandExecuteCallback callback, void* context, size_t stack_size) {
    zelk_check(registry);
    zelk_check(name);
    zelk_check(callback);
    // The shell takes the text before the first space as the name, so a name with a space could
    // never be matched.
    zelk_check(strchr(name, ' ') == nullptr);
    // A command on the shell thread has the shell's standard input and output.
    zelk_check(!((flags & CliCommandFlagUseShellThread) && (flags & CliCommandFlagDontAttachStdio)));

    const CliRegistryCommand command = {context, callback, flags, stack_size};
    ZelkString* key = zelk_string_alloc_set_str(name);

    RegistryLock lock(registry);
    if(Entry* existing = registry->commands.find(key)) {
        // The stored name and its position stay; only the command changes, which leaves the new
        // key surplus.
        existing->command = command;
        zelk_string_free(key);
    } else {
        registry->commands.entries.push_back(Entry{key, zelk_string_hash(key), command});
    }
}

void cli_registry_delete_command(CliRegistry* registry, const char* name) {
    zelk_check(registry);
    zelk_check(name);
    ZelkString* key = zelk_string_alloc_set_str(name);
    zelk_string_trim(key, " \n\r\t");
    // After the trim, " my cmd\n" is "my cmd" and this loop makes it "my_cmd".
    for(size_t i = 0; i < zelk_string_size(key); i++) {
        if(zelk_string_get_char(key, i) == ' ') zelk_string_set_char(key, i, '_');
    }

    {
        RegistryLock lock(registry);
        auto& entries = registry->commands.entries;
        if(Entry* entry = registry->commands.find(key)) {
            // Freed before the erase, which shifts later entries down over this one and so keeps
            // their order.
            zelk_string_free(entry->name);
            entries.erase(entries.begin() + (entry - entries.data()));
        }
    }
    zelk_string_free(key);
}

bool cli_registry_get_command(CliRegistry* registry, const char* name, CliRegistryCommand* result) {
    zelk_check(registry);
    zelk_check(name);
    ZelkString* key = zelk_string_alloc_set_str(name);
    bool found = false;
    {
        RegistryLock lock(registry);
        if(const Entry* entry = registry->commands.find(key)) {
            // Copied under the lock, so the caller can run the command even if the entry is
            // replaced or deleted meanwhile. A NULL `result` only asks whether the name exists.
            if(result) *result = entry->command;
            found = true;
        }
    }
    zelk_string_free(key);
    return found;
}

void cli_registry_lock(CliRegistry* registry) {
    zelk_check(registry);
    zelk_check(zelk_mutex_acquire(registry->mutex, ZelkWaitForever) == ZelkStatusOk);
}

void cli_registry_unlock(CliRegistry* registry) {
    zelk_check(registry);
    zelk_check(zelk_mutex_release(registry->mutex) == ZelkStatusOk);
}

CliRegistryCommands* cli_registry_get_commands(CliRegistry* registry) {
    zelk_check(registry);
    return &registry->commands;
}

size_t cli_registry_commands_count(const CliRegistryCommands* commands) {
    zelk_check(commands);
    return commands->entries.size();
}

const ZelkString* cli_registry_commands_get_name(const CliRegistryCommands* commands, size_t index) {
    zelk_check(commands);
    zelk_check(index < commands->entries.size());
    return commands->entries[index].name;
}

const CliRegistryCommand* cli_registry_commands_get(const CliRegistryCommands* commands, size_t index) {
    zelk_check(commands);
    zelk_check(index < commands->entries.size());
    return &commands->entries[index].command;
}
