// The record registry: named shared objects through which services find
// each other without knowing their start order.
//
// An open of a name that is not created yet waits, without limit, until its
// owner creates it. Every open counts as a holder until its close; a record
// can be destroyed only while nobody holds it. The registry lock is held for
// the bookkeeping only, never during an open's wait. Tasks only; misuse (no
// registry, NULL name, a second create, closing or destroying a name that
// has no entry) halts with a check failure.
#pragma once

// Creates the registry. Called once by zelk_init.
void zelk_record_init();

// The owner publishes `data` under `name`; releases every waiting open.
void zelk_record_create(const char* name, void* data);
// False, and nothing changes, while the record is held (opens still waiting
// count too); true once the entry is gone.
bool zelk_record_destroy(const char* name);
// Blocks until the record exists; returns its data.
void* zelk_record_open(const char* name);
void zelk_record_close(const char* name);
// An open that never waits: the record's data, counted as a holder until
// its close, or NULL (nothing held) when the record has not been created.
// Unlike zelk_record_exists followed by zelk_record_open, no destroy can
// come between the test and the open.
void* zelk_record_try_open(const char* name);
// True when the record has been created (a waiting open alone does not
// make it exist).
bool zelk_record_exists(const char* name);
