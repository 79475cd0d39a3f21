// Everything the firmware log writes while an instance lives, for tests
// that check log lines byte for byte, with waits on lines a firmware thread
// is still to write.
#pragma once

#include <zelk/core/log.h>

#include <kernel/host.h>
#include <kernel/kernel.h>

#include "kernel_test_support.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace log_capture {

class LogCapture {
public:
    // `level`: the log level while the capture lives (the default keeps the
    // one in force).
    explicit LogCapture(ZelkLogLevel level = ZelkLogLevelDefault) : saved_(zelk_log_get_level()) {
        if(level != ZelkLogLevelDefault) zelk_log_set_level(level);
        in_firmware([this] { zelk_log_add_handler({append, this}); });
    }
    ~LogCapture() {
        in_firmware([this] { zelk_log_remove_handler({append, this}); });
        zelk_log_set_level(saved_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        Held held(*this);
        return text_;
    }
    void clear() {
        Held held(*this);
        text_.clear();
    }
    // Lines of `level` ('E', 'W', 'I', 'D') under `tag` that read exactly `line`.
    size_t count(char level, const std::string& tag, const std::string& line) {
        const std::string needle = line_of(level, tag, line);
        Held held(*this);
        return occurrences(needle);
    }
    bool has(char level, const std::string& tag, const std::string& line) { return count(level, tag, line) > 0; }
    // Anything logged holds `text`.
    bool mentions(const std::string& text) {
        Held held(*this);
        return text_.find(text) != std::string::npos;
    }
    // Waits up to `timeout_ms` until `count` lines as in has() were logged.
    bool wait_for(char level, const std::string& tag, const std::string& line, int timeout_ms = 10000,
                  size_t count = 1) {
        const std::string needle = line_of(level, tag, line);
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                 [&] { return occurrences(needle) >= count; });
    }
    bool wait_for_mention(const std::string& text, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                                 [&] { return text_.find(text) != std::string::npos; });
    }

private:
    // The lock on the text, for the short readers. It is a host mutex, and
    // the log handler takes it on whichever task logs, where that task cannot
    // be switched out; a reader on a task (tests that run inside the
    // firmware) must not be switched out while it holds it either, or the
    // next task that logs would wait for it holding the CPU, for ever.
    class Held {
    public:
        explicit Held(LogCapture& capture) : guard_(capture.mutex_) {}

    private:
        KernHostHeapScope host_heap_;  // first: no switch before the lock is taken
        std::lock_guard<std::mutex> guard_;
    };

    // The handler list's mutex is a firmware mutex: a test's own thread
    // takes it from inside a task, which can give it back.
    template <typename Call>
    static void in_firmware(Call call) {
        if(kern_scheduler_running() && !kern_firmware_context()) {
            kernel_test::run_in_task(call);
        } else {
            call();
        }
    }
    static std::string line_of(char level, const std::string& tag, const std::string& line) {
        return std::string("[") + level + "][" + tag + "] \033[0m" + line + "\r\n";
    }
    size_t occurrences(const std::string& needle) const {
        size_t n = 0;
        for(size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + needle.size())) ++n;
        return n;
    }
    static void append(const uint8_t* data, size_t size, void* context) {
        KernHostHeapScope host_heap;
        auto* self = static_cast<LogCapture*>(context);
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->text_.append(reinterpret_cast<const char*>(data), size);
        }
        self->changed_.notify_all();
    }
    ZelkLogLevel saved_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

}  // namespace log_capture
