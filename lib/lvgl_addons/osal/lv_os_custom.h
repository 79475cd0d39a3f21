/* The graphics library's OS interface on the runtime (LVGL 9's custom OS): the records the
 * library embeds, named by LV_OS_CUSTOM_INCLUDE in lv_conf.h. lv_os_custom.cpp implements the
 * lv_thread_*, lv_mutex_* and lv_thread_sync_* calls that lvgl.h declares.
 *
 * - Threads are runtime threads that are never deleted (lv_thread_delete is a crash).
 * - lv_mutex_t is a plain, non-recursive runtime mutex; the library's global lock made with it is
 *   the GUI lock.
 * - A thread sync lets one thread wait at a time; a signal with nobody waiting is remembered
 *   once. The waiter sleeps on thread flag 1 of its own thread.
 * Every call crashes (a failed assertion) on a NULL record. */
#pragma once

#include <stdbool.h>

/* The runtime's types, as its thread and mutex headers name them. */
typedef struct ZelkThread ZelkThread;
typedef struct ZelkMutex ZelkMutex;
typedef void* ZelkThreadId;

typedef struct {
    ZelkThread* zelk_thread;
    void (*callback)(void*);
    void* user_data;
} lv_thread_t;

typedef ZelkMutex* lv_mutex_t;

typedef struct {
    ZelkThreadId sync_thread; /* the thread waiting, or none */
    bool sync_pending;        /* a signal came while nobody waited */
} lv_thread_sync_t;
