// Device name: the user-visible name of the device (shown over BLE and the
// HTTP API), kept as plain text in "/ext/apps_data/settings/name.txt" and
// announced on a hub when it changes.
//
// There is no thread: the start-up hook makes the one holder, which is never
// freed, and publishes it as the record "device_name". Callers use it from
// their own threads; every get and set holds the holder's mutex for the whole
// operation, file access included, and blocks on the storage service.
//
// A valid name has 1 to 20 bytes, each a letter, a digit or one of
// " !()-_=+;:,.?'|", and is not spaces only. A missing, empty, unreadable or
// invalid file gives the default name, which is then written back.
//
// Names and error texts go out as given: whoever puts them into JSON or
// another format escapes them there (a refused character may be '"').
#pragma once

#include <zelk/core/pubsub.h>
#include <zelk/core/zelk_string.h>

#define RECORD_DEVICE_NAME "device_name"

#define DEVICE_NAME_MAX_LENGTH 20
#define DEVICE_NAME_DEFAULT "KIVO Box"

typedef struct DeviceName DeviceName;

// The start-up hook: makes the holder, creates the record, reads the name
// once (writing the default when needed) and logs it.
void device_name_startup(void);

// `out` gets the stored name or, when there is none that is valid, the
// default (which is then saved). NULL arguments halt the device.
void device_name_get(DeviceName* device_name, ZelkString* out);

// Validates and saves `name`; on success publishes it on the hub and returns
// true. A refused name or a failed save leaves everything as it was and puts
// the reason into `error` when one is given. NULL holder or name halt.
bool device_name_set(DeviceName* device_name, const ZelkString* name, ZelkString* error);

// The hub of name changes. The message is the new name as a `const
// ZelkString*`, valid only during the callback, which runs on the setter's
// thread inside the holder's lock: copy the name, never call back into the
// device name.
ZelkPubSub* device_name_get_pubsub(DeviceName* device_name);

// True for a valid name. The reason for a refusal goes to `error` (when
// given): "Name is empty", "Name exceeds 20 characters", "Disallowed
// character: C" (the whole character when C starts a UTF-8 sequence) or
// "Name can't consist of only spaces", tested in that order.
bool device_name_validate(const ZelkString* name, ZelkString* error);
