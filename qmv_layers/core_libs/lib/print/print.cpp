// Print routing: the standard library's character output and input go to
// the calling thread's standard output and input (the command pipe inside a
// command thread, the log output elsewhere). Host code that is not firmware
// (test drivers, device models) keeps the host's streams.
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#include <kernel/host.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Firmware threads that are not ZelkThreads (the kernel's own tasks, main
// before the scheduler) write to the log transport.
void write_bytes(const char* data, size_t size) {
    if(zelk_thread_get_current()) {
        for(size_t i = 0; i < size; ++i) zelk_thread_stdout_write(&data[i], 1);
    } else {
        zelk_log_tx(reinterpret_cast<const uint8_t*>(data), size);
    }
}

int vprint(const char* format, va_list args) {
    char text[256];
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(text, sizeof(text), format, copy);
    va_end(copy);
    if(length < 0) return length;
    if((size_t)length < sizeof(text)) {
        write_bytes(text, (size_t)length);
    } else {
        char* big = static_cast<char*>(malloc((size_t)length + 1));
        vsnprintf(big, (size_t)length + 1, format, args);
        write_bytes(big, (size_t)length);
        free(big);
    }
    return length;
}

}  // namespace

// Named by the link options of this library, so that the linker takes this
// file from the archive even when a runtime linked before it (a sanitizer's)
// already defines printf and the rest, which would leave them unrouted.
extern "C" const int zelk_print_routing = 1;

extern "C" {

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = kern_firmware_context() ? vprint(format, args) : vfprintf(stdout, format, args);
    va_end(args);
    return result;
}

int vprintf(const char* format, va_list args) {
    return kern_firmware_context() ? vprint(format, args) : vfprintf(stdout, format, args);
}

int puts(const char* text) {
    if(!kern_firmware_context()) return fputs(text, stdout) < 0 ? EOF : fputc('\n', stdout);
    size_t length = strlen(text);
    write_bytes(text, length);
    write_bytes("\n", 1);
    return (int)(length + 1);
}

int putchar(int c) {
    if(!kern_firmware_context()) return fputc(c, stdout);
    char byte = (char)c;
    write_bytes(&byte, 1);
    return (unsigned char)c;
}

int putc(int c, FILE* stream) {
    if(!kern_firmware_context() || stream != stdout) return fputc(c, stream);
    return putchar(c);
}

int fflush(FILE* stream) {
    if(!kern_firmware_context()) return fflush_unlocked(stream);
    if(stream == stdout && zelk_thread_get_current()) zelk_thread_stdout_flush();
    return 0;
}

int fgetc(FILE* stream) {
    if(!kern_firmware_context()) return getc_unlocked(stream);
    if(stream != stdin || !zelk_thread_get_current()) return -1;
    char byte = 0;
    if(zelk_thread_stdin_read(&byte, 1, ZelkWaitForever) != 1) return -1;
    return (unsigned char)byte;
}

// The C library's inline getchar reads through getc.
int getc(FILE* stream) { return fgetc(stream); }

int getchar() { return fgetc(stdin); }

}  // extern "C"
