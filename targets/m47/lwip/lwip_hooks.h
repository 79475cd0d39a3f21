/* Hooks into lwIP's input path (see LWIP_HOOK_FILENAME in lwipopts.h). */
#ifndef KIVO_LWIP_HOOKS_H
#define KIVO_LWIP_HOOKS_H

#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;
struct tcp_hdr;

/* A connection the device closed first waits in TIME-WAIT for twice the
 * segment lifetime (two minutes), and lwIP answers a SYN for the same
 * addresses and ports with an ACK of the old connection, which the peer
 * resets and lwIP ignores: a peer that opens a new connection from the port
 * it just used (a client bound to an address of its own may well be given
 * the same port again) would find the device deaf for those two minutes.
 * A SYN whose sequence number lies beyond all that the old connection
 * received can only start a new one: the waiting connection is dropped, and
 * so is the SYN, so that its retransmission (a second later) reaches the
 * listener. Every other segment goes on as before. */
err_t lwip_hook_tcp_inpacket_pcb(struct tcp_pcb* pcb, struct tcp_hdr* hdr);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_LWIP_HOOKS_H */
