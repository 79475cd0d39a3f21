// Everything the firmware log writes while an instance lives, for tests
// that check log lines byte for byte.
#pragma once

#include <zelk/core/log.h>

#include <kernel/host.h>

#include <mutex>
#include <string>

namespace log_capture {

class LogCapture {
public:
    LogCapture() { zelk_log_add_handler({append, this}); }
    ~LogCapture() { zelk_log_remove_handler({append, this}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }

private:
    static void append(const uint8_t* data, size_t size, void* context) {
        KernHostHeapScope host_heap;
        auto* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->text_.append(reinterpret_cast<const char*>(data), size);
    }
    std::mutex mutex_;
    std::string text_;
};

}  // namespace log_capture
