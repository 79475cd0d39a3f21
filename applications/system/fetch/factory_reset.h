// The factory reset: erases the "/ext" partition and installs the recovery
// firmware kept on "/bkp" (its manifest "/bkp/recovery/update.json"), with
// the shipping-mode flag set on request. Progress goes to the calling
// thread's standard output (the debug command factory_reset).
//
// The recovery manifest is validated before anything is erased: a device
// whose recovery bundle is missing or broken keeps its data.
//
// Blocks on the storage service; call from a command or worker thread.
#pragma once

typedef struct Updater Updater;

#define FACTORY_RESET_RECOVERY_MANIFEST "/bkp/recovery/update.json"

// The updater's prepare and apply steps for the recovery manifest stand in
// this module until the updater service exists; `updater` (the record
// "updater" of the caller's session) is not used by them and may be NULL.
// False when the reset did not go ahead (the reason printed); true once the
// reboot into the update stage has been asked of the power service.
bool factory_reset_perform(Updater* updater, bool shipping_mode);
