/* lwIP's operating-system objects, each holding one runtime object. The
 * functions behind them live in sys_arch.cpp; their names are lwIP's. */
#ifndef KIVO_LWIP_ARCH_SYS_ARCH_H
#define KIVO_LWIP_ARCH_SYS_ARCH_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZelkMutex ZelkMutex;
typedef struct ZelkSemaphore ZelkSemaphore;
typedef struct ZelkMessageQueue ZelkMessageQueue;
typedef struct ZelkThread ZelkThread;

/* A plain mutex. */
typedef struct {
    ZelkMutex* mut;
} sys_mutex_t;
/* A binary semaphore (maximum count 1). */
typedef struct {
    ZelkSemaphore* sem;
} sys_sem_t;
/* A queue of message pointers. */
typedef struct {
    ZelkMessageQueue* mbx;
} sys_mbox_t;
typedef ZelkThread* sys_thread_t;
typedef int sys_prot_t;

#define sys_mutex_valid(m) ((m) != NULL && (m)->mut != NULL)
#define sys_mutex_set_invalid(m) ((m)->mut = NULL)
#define sys_sem_valid(s) ((s) != NULL && (s)->sem != NULL)
#define sys_sem_valid_val(s) ((s).sem != NULL)
#define sys_sem_set_invalid(s) ((s)->sem = NULL)
#define sys_sem_set_invalid_val(s) ((s).sem = NULL)
#define sys_mbox_valid(m) ((m) != NULL && (m)->mbx != NULL)
#define sys_mbox_valid_val(m) ((m).mbx != NULL)
#define sys_mbox_set_invalid(m) ((m)->mbx = NULL)
#define sys_mbox_set_invalid_val(m) ((m).mbx = NULL)

/* The calling thread's netconn semaphore (thread-local slot 0): its
 * address, NULL before sys_arch_netconn_sem_alloc. */
sys_sem_t* sys_arch_netconn_sem_get(void);
/* Gives the calling thread its semaphore; nothing when it has one. */
void sys_arch_netconn_sem_alloc(void);
/* Frees the calling thread's semaphore and clears the slot. */
void sys_arch_netconn_sem_free(void);
/* Records the calling thread as the TCP/IP thread. */
void sys_mark_tcpip_thread(void);
/* Halts unless the caller may call into the stack: never from an
 * interrupt or with interrupts masked; once the TCP/IP thread is known,
 * only while holding the core lock. */
void sys_check_core_locking(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_LWIP_ARCH_SYS_ARCH_H */
