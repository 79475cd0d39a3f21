/*
 * Turns printf-style calls into coloured, tick-stamped lines and passes the bytes to a linked list
 * of handlers. zelk_log_vprint_format filters by level and sends header, text and line end through
 * zelk_log_puts to zelk_log_tx, which decides from the calling context whether to lock, go ahead
 * without the mutex or drop the bytes. The level, mutex and handler list are shared in s_log.
 * zelk_log_init has to come first: adding or removing a handler checks for the mutex, and output
 * without one is discarded.
 */
#include "log.h"

#include "check.h"
#include "kernel.h"
#include "memmgr.h"
#include "mutex.h"

#include <kernel/host.h>
#include <kernel/kernel.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

const ZelkLogLevelDescription ZELK_LOG_LEVEL_DESCRIPTIONS[7] = {
    {"default", ZelkLogLevelDefault}, {"none", ZelkLogLevelNone}, {"error", ZelkLogLevelError},
    {"warn", ZelkLogLevelWarn},       {"info", ZelkLogLevelInfo}, {"debug", ZelkLogLevelDebug},
    {"trace", ZelkLogLevelTrace},
};

namespace {

struct HandlerNode {
    ZelkLogHandler handler;
    HandlerNode* next;
};

struct LogState {
    uint8_t level = ZelkLogLevelInfo;
    // Null until zelk_log_init has run, which the output path takes as the sign to stay silent.
    ZelkMutex* mutex = nullptr;
    HandlerNode* handlers = nullptr;
};

LogState s_log;

struct Decoration {
    const char* letter;
    const char* colour;
};

Decoration decoration(ZelkLogLevel level) {
    switch(level) {
    case ZelkLogLevelError: return {"E", "\033[0;31m"};
    case ZelkLogLevelWarn: return {"W", "\033[0;33m"};
    case ZelkLogLevelInfo: return {"I", "\033[0;32m"};
    case ZelkLogLevelDebug: return {"D", "\033[0;34m"};
    case ZelkLogLevelTrace: return {"T", "\033[0;35m"};
    default: return {" ", "\033[0m"};
    }
}

void call_handlers(const uint8_t* data, size_t size) {
    for(HandlerNode* node = s_log.handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

// True when the caller can take the mutex (a task with interrupts enabled).
bool task_context() { return zelk_kernel_is_running() && !zelk_kernel_is_irq_or_masked(); }

}  // namespace

void zelk_log_init() {
    s_log.level = ZelkLogLevelInfo;
    s_log.mutex = zelk_mutex_alloc(ZelkMutexTypeRecursive);
    s_log.handlers = nullptr;
}

// A handler is identified by callback and context together, so one callback may be registered
// again with another context. Returns false for a pair already in the list.
bool zelk_log_add_handler(ZelkLogHandler handler) {
    zelk_check(handler.callback);
    zelk_check(s_log.mutex);
    bool added = false;
    bool locked = task_context();
    if(locked) zelk_check(zelk_mutex_acquire(s_log.mutex, ZelkWaitForever) == ZelkStatusOk);
    // Ends on the link to fill: the list head when the list is empty, otherwise the last node's
    // next. New handlers therefore run last.
    HandlerNode** tail = &s_log.handlers;
    bool present = false;
    for(HandlerNode* node = s_log.handlers; node; node = node->next) {
        if(node->handler.callback == handler.callback && node->handler.context == handler.context) present = true;
        tail = &node->next;
    }
    if(!present) {
        auto* node = static_cast<HandlerNode*>(malloc(sizeof(HandlerNode)));
        node->handler = handler;
        node->next = nullptr;
        *tail = node;
        added = true;
    }
    if(locked) zelk_mutex_release(s_log.mutex);
    return added;
}

bool zelk_log_remove_handler(ZelkLogHandler handler) {
    zelk_check(s_log.mutex);
    bool removed = false;
    bool locked = task_context();
    if(locked) zelk_check(zelk_mutex_acquire(s_log.mutex, ZelkWaitForever) == ZelkStatusOk);
    // Points at the link that leads to the current node, so unlinking the head needs no special
    // case. After a removal it stays put, since that link already leads to the following node.
    HandlerNode** link = &s_log.handlers;
    while(*link) {
        HandlerNode* node = *link;
        if(node->handler.callback == handler.callback && node->handler.context == handler.context) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    if(locked) zelk_mutex_release(s_log.mutex);
    return removed;
}

void zelk_log_tx(const uint8_t* data, size_t size) {
    if(!s_log.mutex) return;
    if(task_context()) {
        zelk_check(zelk_mutex_acquire(s_log.mutex, ZelkWaitForever) == ZelkStatusOk);
        call_handlers(data, size);
        zelk_mutex_release(s_log.mutex);
        return;
    }
    // Interrupt, masked, or before the scheduler: the bytes are dropped while
    // another task holds the mutex, so that a handler is never re-entered
    // under someone else's feet. A crashing task that holds the mutex itself
    // still gets its report out.
    ZelkThreadId owner = zelk_mutex_get_owner(s_log.mutex);
    // An interrupt can arrive while the owner itself is the current task, so comparing tasks
    // proves nothing there and any owner blocks the output.
    if(owner != nullptr && (kern_in_isr() || owner != kern_task_current())) return;
    call_handlers(data, size);
}

void zelk_log_puts(const char* text) {
    zelk_check(text);
    zelk_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void zelk_log_putu32(uint32_t value) {
    // The largest value, 4294967295, takes ten digits and a terminator, 11 bytes.
    char text[12];
    snprintf(text, sizeof(text), "%lu", (unsigned long)value);
    zelk_log_puts(text);
}

void zelk_log_puthex32(uint32_t value) {
    char text[12];
    snprintf(text, sizeof(text), "%lx", (unsigned long)value);
    zelk_log_puts(text);
}

// In a task the mutex is held across header, text and line end, so the three parts come out as one
// line. zelk_log_tx takes it again for each part, which works only because it is recursive.
void zelk_log_vprint_format(ZelkLogLevel level, const char* tag, const char* format, va_list args) {
    // Higher numbers are more verbose: at Info (4) a Debug message (5) stops here, before any
    // locking or formatting.
    if(level > s_log.level) return;
    if(!s_log.mutex) return;
    bool locked = false;
    if(zelk_kernel_is_running()) {
        if(zelk_kernel_is_irq_or_masked()) {
            locked = false;  // interrupt path of zelk_log_tx
        } else {
            if(zelk_mutex_acquire(s_log.mutex, ZelkWaitForever) != ZelkStatusOk) return;
            locked = true;
        }
    }
    Decoration d = decoration(level);
    char header[96];
    snprintf(header, sizeof(header), "%lu %s[%s][%s] \033[0m", (unsigned long)zelk_get_tick(), d.colour, d.letter,
             tag ? tag : "");
    zelk_log_puts(header);

    // Short messages are formatted on the stack; longer ones take a heap
    // block, except in an interrupt, where they are cut.
    char text[256];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass gets a copy and args stays fresh
    // for a second pass into the heap block.
    va_copy(copy, args);
    int needed = vsnprintf(text, sizeof(text), format, copy);
    va_end(copy);
    // The count excludes the terminator: 255 characters just fit in text, while 256 need a block
    // of 257 bytes.
    if(needed >= (int)sizeof(text) && !kern_in_isr()) {
        char* big = static_cast<char*>(malloc((size_t)needed + 1));
        vsnprintf(big, (size_t)needed + 1, format, args);
        zelk_log_puts(big);
        free(big);
    } else {
        zelk_log_puts(text);
    }
    zelk_log_puts("\r\n");
    if(locked) zelk_mutex_release(s_log.mutex);
}

void zelk_log_print_format(ZelkLogLevel level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    zelk_log_vprint_format(level, tag, format, args);
    va_end(args);
}

void zelk_log_set_level(ZelkLogLevel level) {
    zelk_check((uint32_t)level <= ZelkLogLevelTrace);
    // Default is stored as Info, so zelk_log_get_level never reports Default after this. None (1)
    // lies below Error (2) and silences everything from error to trace.
    if(level == ZelkLogLevelDefault) level = ZelkLogLevelInfo;
    s_log.level = (uint8_t)level;
}

ZelkLogLevel zelk_log_get_level() { return (ZelkLogLevel)s_log.level; }

bool zelk_log_level_to_string(ZelkLogLevel level, const char** text) {
    for(const auto& row : ZELK_LOG_LEVEL_DESCRIPTIONS) {
        if(row.level == level) {
            *text = row.str;
            return true;
        }
    }
    return false;
}

// The whole name must match, case included: "info" gives ZelkLogLevelInfo, while "Info" returns
// false and leaves the output unchanged.
bool zelk_log_level_from_string(const char* text, ZelkLogLevel* level) {
    for(const auto& row : ZELK_LOG_LEVEL_DESCRIPTIONS) {
        if(strcmp(row.str, text) == 0) {
            *level = row.level;
            return true;
        }
    }
    return false;
}
