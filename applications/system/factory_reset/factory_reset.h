// The factory reset: erases the "/ext" partition and installs the recovery
// firmware kept on "/bkp" (its manifest "/bkp/recovery/update.json"), with
// the shipping-mode flag set on request. Progress goes to the calling
// thread's standard output (the debug command factory_reset).
//
// The recovery manifest is validated before anything is erased: a device
// whose recovery bundle is missing or broken keeps its data.
//
// Blocks on the storage service (and the updater); call from a command or
// worker thread.
#pragma once

typedef struct Updater Updater;

#define FACTORY_RESET_RECOVERY_MANIFEST "/bkp/recovery/update.json"

// `updater` is the record "updater" of the caller's update session: the
// updater prepares the installation of the recovery manifest and applies
// it. Without the updater service (NULL) the reset points the update boot
// stage at the manifest and reboots into it itself.
// False when the reset did not go ahead or its preparation failed (the
// reason printed); true once the reboot into the update stage was asked for.
bool factory_reset_perform(Updater* updater, bool shipping_mode);
