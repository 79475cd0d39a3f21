/* lwIP options of the firmware: the only place where the stack is
 * configured. Everything not set here keeps lwIP's default (opt.h).
 *
 * The stack runs in its own thread "LwipWorker" with core locking: other
 * threads call into it holding the core lock (LOCK_TCPIP_CORE, or through
 * the socket and netconn interfaces, which take it for them), and
 * sys_check_core_locking enforces that on every core entry point. */
#ifndef KIVO_LWIPOPTS_H
#define KIVO_LWIPOPTS_H

/* ---- operating system ---------------------------------------------------- */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
/* Received frames reach the stack through its mailbox, not under the lock:
 * the USB thread never waits for the TCP/IP thread. */
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 8192
#define TCPIP_THREAD_PRIO 16 /* not used: every lwIP thread runs at normal priority */
#define TCPIP_MBOX_SIZE 64
#define DEFAULT_THREAD_STACKSIZE 2048
#define DEFAULT_THREAD_PRIO 16
#define DEFAULT_RAW_RECVMBOX_SIZE 16
#define DEFAULT_UDP_RECVMBOX_SIZE 16
#define DEFAULT_TCP_RECVMBOX_SIZE 32
/* Connections a socket listener holds until they are accepted. A netconn
 * listener counts its waiting connections against its backlog but keeps
 * them in this mailbox, and lwIP resets a completed handshake that finds it
 * full: the HTTP library's backlog is this size (mongoose_config.h). */
#define DEFAULT_ACCEPTMBOX_SIZE 32

/* Each socket-using thread has its own semaphore (thread-local slot 0),
 * given by network_init_current_thread. */
#define LWIP_NETCONN_SEM_PER_THREAD 1
#define LWIP_NETCONN_THREAD_SEM_GET() sys_arch_netconn_sem_get()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() sys_arch_netconn_sem_alloc()
#define LWIP_NETCONN_THREAD_SEM_FREE() sys_arch_netconn_sem_free()
#define LWIP_ASSERT_CORE_LOCKED() sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD() sys_mark_tcpip_thread()

/* ---- memory ---------------------------------------------------------------- */
/* lwIP's own heap and pools: an exhausted pool drops a packet instead of
 * halting the device, as the firmware heap would. Eight-byte alignment
 * because this build runs with 64-bit pointers. */
#define MEM_LIBC_MALLOC 0
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 8
#define MEM_SIZE (96 * 1024)
#define MEMP_NUM_PBUF 32
#define MEMP_NUM_RAW_PCB 4
#define MEMP_NUM_UDP_PCB 12
#define MEMP_NUM_TCP_PCB 64
#define MEMP_NUM_TCP_PCB_LISTEN 8
#define MEMP_NUM_TCP_SEG 96
#define MEMP_NUM_NETBUF 16
#define MEMP_NUM_NETCONN 80
#define MEMP_NUM_SELECT_CB 8
#define MEMP_NUM_TCPIP_MSG_API 16
#define MEMP_NUM_TCPIP_MSG_INPKT TCPIP_MBOX_SIZE
/* lwIP's own timeouts plus the mDNS responder's (probing, announcing,
 * multicast rate limits) and a few for the applications. */
#define MEMP_NUM_SYS_TIMEOUT (LWIP_NUM_SYS_TIMEOUT_INTERNAL + 12)
#define PBUF_POOL_SIZE 48

/* ---- interfaces ------------------------------------------------------------ */
#define LWIP_ETHERNET 1
#define LWIP_ARP 1
/* Frames carry two bytes in front so that the IP header is 4-byte aligned. */
#define ETH_PAD_SIZE 2
/* Every outgoing frame in one contiguous buffer: the Wi-Fi interface hands
 * each buffer to the link as one message. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_NETIF_API 1
#define LWIP_NETIF_HOSTNAME 1
#define LWIP_NETIF_LINK_CALLBACK 1
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_EXT_STATUS_CALLBACK 1
#define LWIP_NUM_NETIF_CLIENT_DATA 1 /* the mDNS responder */
/* 127.0.0.1: the cloud bridge replays requests to the local HTTP server,
 * and the HTTP library's wake-up pipe is a loopback UDP pair. */
#define LWIP_HAVE_LOOPIF 1
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_LOOPBACK_MAX_PBUFS 16

/* ---- protocols ------------------------------------------------------------- */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_IGMP 1
#define LWIP_DHCP 1 /* the Wi-Fi interface's client */
#define LWIP_DNS 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define IP_SOF_BROADCAST 1 /* the DHCP server's answers are broadcasts */
#define IP_SOF_BROADCAST_RECV 1
#define TCP_MSS 1460
#define TCP_WND (16 * TCP_MSS)
#define TCP_SND_BUF (16 * TCP_MSS)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_LISTEN_BACKLOG 1
#define LWIP_TCP_KEEPALIVE 1

/* ---- sequential interfaces ------------------------------------------------- */
#define LWIP_NETCONN 1
#define LWIP_SOCKET 1
/* Our code calls the lwip_ names. The HTTP library is built with the
 * plain-name macros (LWIP_COMPAT_SOCKETS=1 on its compile line), and never
 * with functions named socket, bind, ...: the process also holds the host's
 * own socket calls, which the simulation uses. */
#ifndef LWIP_COMPAT_SOCKETS
#define LWIP_COMPAT_SOCKETS 0
#endif
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SOCKET_SELECT 1
#define LWIP_SOCKET_POLL 1
#define LWIP_SO_RCVTIMEO 1
#define LWIP_SO_SNDTIMEO 1
#define LWIP_SO_RCVBUF 1
#define SO_REUSE 1
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

/* ---- applications ---------------------------------------------------------- */
#define LWIP_MDNS_RESPONDER 1
#define MDNS_MAX_SERVICES 2
#define LWIP_MDNS_SEARCH 0

/* ---- hooks --------------------------------------------------------------- */
#define LWIP_HOOK_FILENAME "lwip_hooks.h"
/* A new connection's SYN for the ports of one in TIME-WAIT opens it. */
#define LWIP_HOOK_TCP_INPACKET_PCB(pcb, hdr, optlen, opt1len, opt2, p) lwip_hook_tcp_inpacket_pcb(pcb, hdr)

/* ---- statistics (the system objects' in-use and highest counts) ----------- */
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define SYS_STATS 1

#endif /* KIVO_LWIPOPTS_H */
