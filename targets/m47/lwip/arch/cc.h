/* Compiler and platform glue of lwIP: diagnostics go to the firmware log,
 * failed assertions halt the device with their message, random numbers
 * come from the chip's generator. */
#ifndef KIVO_LWIP_ARCH_CC_H
#define KIVO_LWIP_ARCH_CC_H

#include <stdint.h>
/* The C library's time and descriptor-set types come first, so that the
 * stack's socket interface uses them rather than its own (struct timeval,
 * fd_set and FD_SET are the C library's in every file). */
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formats a diagnostic line and logs it at debug level ("LwipGlue"). */
void lwip_glue_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* A failed lwIP assertion: the device halts with `message` as the text. */
__attribute__((noreturn)) void lwip_glue_assert(const char* message);
uint32_t lwip_glue_random(void);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
    do {                      \
        lwip_glue_log x;      \
    } while(0)
#define LWIP_PLATFORM_ASSERT(x) lwip_glue_assert(x)
#define LWIP_RAND() ((u32_t)lwip_glue_random())

#endif /* KIVO_LWIP_ARCH_CC_H */
