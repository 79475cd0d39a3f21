#include "lwip_hooks.h"

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

err_t lwip_hook_tcp_inpacket_pcb(struct tcp_pcb* pcb, struct tcp_hdr* hdr) {
    if(pcb->state != TIME_WAIT) return ERR_OK;
    if((TCPH_FLAGS(hdr) & (TCP_SYN | TCP_ACK | TCP_RST)) != TCP_SYN) return ERR_OK;
    // The input path has turned the header's sequence number to host order.
    if(!TCP_SEQ_GT(hdr->seqno, pcb->rcv_nxt)) return ERR_OK;
    tcp_abort(pcb);  // a TIME-WAIT connection leaves without a reset
    return ERR_ABRT;
}
