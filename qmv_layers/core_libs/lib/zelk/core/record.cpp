/*
 * Maps names to shared data pointers and pairs each entry with an event flag that tells whether
 * the data is there. Creating and opening both make the entry if the name is new, so either may
 * come first: an early opener counts itself as a holder, drops the registry lock and waits on the
 * flag, which the creator sets after storing the data. Opens and closes move the holder count
 * under the lock, and a destroy succeeds only at zero.
 */
#include "record.h"

#include "base.h"
#include "check.h"
#include "event_flag.h"
#include "mutex.h"

#include <map>
#include <string>
#include <string_view>

namespace {

constexpr uint32_t kRecordFlagReady = 0x1;

struct ZelkRecordData {
    ZelkEventFlag* flags;  // kRecordFlagReady once the owner created it
    void* data;
    size_t holders_count;  // opens, including those still waiting
};

struct ZelkRecordRegistry {
    ZelkMutex* mutex;
    // `std::less<>` lets lookups compare a string_view directly, without building a std::string
    // first.
    std::map<std::string, ZelkRecordData, std::less<>> records;
};

ZelkRecordRegistry* s_registry = nullptr;

void check_call(const char* name) {
    zelk_check(s_registry);
    zelk_check(name);
}

ZelkRecordData* find(std::string_view name) {
    auto found = s_registry->records.find(name);
    return found == s_registry->records.end() ? nullptr : &found->second;
}

// Call with the registry mutex held: otherwise two tasks could both miss a name and both try to
// insert it.
ZelkRecordData* find_or_make(std::string_view name) {
    if(ZelkRecordData* record = find(name)) return record;
    auto [it, added] =
        s_registry->records.emplace(std::string(name), ZelkRecordData{zelk_event_flag_alloc(), nullptr, 0});
    (void)added;
    return &it->second;
}

}  // namespace

void zelk_record_init() {
    zelk_check(s_registry == nullptr);
    s_registry = new ZelkRecordRegistry{zelk_mutex_alloc(ZelkMutexTypeNormal), {}};
}

void zelk_record_create(const char* name, void* data) {
    check_call(name);
    ZelkMutexLock lock(s_registry->mutex);
    ZelkRecordData* record = find_or_make(name);
    // An entry made by a waiting open still has null data and passes here.
    zelk_check(record->data == nullptr);
    record->data = data;
    zelk_event_flag_set(record->flags, kRecordFlagReady);
}

bool zelk_record_destroy(const char* name) {
    check_call(name);
    ZelkMutexLock lock(s_registry->mutex);
    auto found = s_registry->records.find(std::string_view(name));
    zelk_check(found != s_registry->records.end());
    // With two opens still waiting the count is 2, so the entry stays until both have returned and
    // been closed.
    if(found->second.holders_count != 0) return false;
    zelk_event_flag_free(found->second.flags);
    s_registry->records.erase(found);
    return true;
}

void* zelk_record_open(const char* name) {
    check_call(name);
    ZelkRecordData* record;
    {
        ZelkMutexLock lock(s_registry->mutex);
        record = find_or_make(name);
        // Counted in the same locked section as the lookup; otherwise a destroy could free the
        // flag before the wait begins.
        record->holders_count++;
    }
    // Map nodes stay put, and a held record cannot be destroyed, so the
    // entry outlives the wait.
    const uint32_t flags =
        zelk_event_flag_wait(record->flags, kRecordFlagReady, ZelkFlagWaitAny | ZelkFlagNoClear, ZelkWaitForever);
    zelk_check(flags == kRecordFlagReady);
    ZelkMutexLock lock(s_registry->mutex);
    return record->data;
}

void* zelk_record_try_open(const char* name) {
    check_call(name);
    ZelkMutexLock lock(s_registry->mutex);
    ZelkRecordData* record = find(name);
    // An entry whose flag is not set exists only because of waiting opens, so it is treated like a
    // missing one.
    if(!record || !(zelk_event_flag_get(record->flags) & kRecordFlagReady)) return nullptr;
    record->holders_count++;
    return record->data;
}

void zelk_record_close(const char* name) {
    check_call(name);
    ZelkMutexLock lock(s_registry->mutex);
    ZelkRecordData* record = find(name);
    zelk_check(record);
    // A close without an open would leave the record undestroyable.
    zelk_check(record->holders_count > 0);
    record->holders_count--;
}

bool zelk_record_exists(const char* name) {
    check_call(name);
    ZelkMutexLock lock(s_registry->mutex);
    ZelkRecordData* record = find(name);
    return record && (zelk_event_flag_get(record->flags) & kRecordFlagReady);
}
