// What event-loop tests record from inside tasks: a fixed trail of short
// entries with the tick at which each was added, written without allocating
// and read by the test thread once the task has finished.
#pragma once

#include <kernel/kernel.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace event_loop_test {

class Trail {
public:
    static constexpr int kMax = 128;

    void clear() { count_ = 0; }
    void add(const char* text) {
        int i = count_.fetch_add(1);
        if(i >= kMax) return;
        snprintf(entries_[i].text, sizeof(entries_[i].text), "%s", text);
        entries_[i].tick = kern_tick_count();
    }
    void addf(const char* format, unsigned value) {
        char text[24];
        snprintf(text, sizeof(text), format, value);
        add(text);
    }
    int size() const { return count_ < kMax ? count_.load() : kMax; }
    std::vector<std::string> get() const {
        std::vector<std::string> out;
        for(int i = 0; i < size(); ++i) out.emplace_back(entries_[i].text);
        return out;
    }
    uint32_t tick_at(int i) const { return entries_[i].tick; }
    // Tick of the first entry with this text, or -1.
    int64_t tick_of(const char* text) const {
        for(int i = 0; i < size(); ++i) {
            if(strcmp(entries_[i].text, text) == 0) return entries_[i].tick;
        }
        return -1;
    }
    int count_of(const char* text) const {
        int n = 0;
        for(int i = 0; i < size(); ++i) n += strcmp(entries_[i].text, text) == 0;
        return n;
    }

private:
    struct Entry {
        char text[24];
        uint32_t tick;
    };
    Entry entries_[kMax] = {};
    std::atomic<int> count_{0};
};

}  // namespace event_loop_test
