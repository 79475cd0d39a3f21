// Network start: the system-start hook that runs the TCP/IP thread
// "LwipWorker" and then announces readiness through the record "network",
// and the per-thread set-up of every thread that uses the socket interface.
//
// Threading: network_on_system_start runs once, in its start-up hook thread.
// A thread that uses sockets opens "network" (which waits for the start),
// calls network_init_current_thread first and, when it is a short-lived
// thread, network_deinit_current_thread before it ends.
#pragma once

#define RECORD_NETWORK "network"

// The record carries no data: its existence is the readiness signal.
typedef struct Network Network;

void network_on_system_start(void);

// Gives the calling thread its own TCP/IP-stack semaphore; a second call
// keeps the first one.
void network_init_current_thread(Network* network);
// Frees the calling thread's semaphore.
void network_deinit_current_thread(Network* network);
