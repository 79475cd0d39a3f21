/*
 * Counts storage writes in a record mapped from a file and ends the process when an armed budget
 * runs out. power_cut_open must map the record first: until then counting, arming and disarming do
 * nothing and the status is all defaults. A storage model calls power_cut_before_write ahead of a
 * write, which adds to the counts, then takes one from the budget or cuts. The environment and
 * word forms of arming only parse, and both end in power_cut_arm.
 */
#include <power_cut/power_cut.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMagic = 0x50435554;  // "PCUT"

// The record as it lies in the file; every field is touched only through
// atomic operations, so that processes sharing the mapping agree.
struct Record {
    // Four 32-bit fields come first, so the 64-bit ones start at offset 16, aligned for atomic
    // access. Each process maps this same layout, so a change of order or size must reach all of
    // them together.
    uint32_t magic;
    uint32_t armed;
    uint32_t kinds_mask;
    uint32_t reserved;
    uint64_t remaining;
    uint64_t writes[kPowerCutWriteKinds];
    uint64_t cuts;
};

std::mutex s_open_lock;
Record* s_record = nullptr;
std::string* s_folder = nullptr;
std::function<void()>* s_on_cut = nullptr;

template <typename T>
T load(T& field) {
    return __atomic_load_n(&field, __ATOMIC_SEQ_CST);
}
template <typename T>
void store(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_SEQ_CST);
}

constexpr const char* kNames[kPowerCutWriteKinds] = {"card", "flash", "slot"};

}  // namespace

void power_cut_open(const std::string& state_folder) {
    std::lock_guard<std::mutex> guard(s_open_lock);
    if(s_record && s_folder && *s_folder == state_folder) return;
    const std::string path = state_folder + "/power_cut.bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if(fd < 0) return;
    // A new file grows to one record of zeros, which reads as disarmed with no counts. A file
    // already of this size keeps its contents, so counts and an armed cut carry over to the next
    // process.
    if(ftruncate(fd, sizeof(Record)) != 0) {
        close(fd);
        return;
    }
    void* data = mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if(data == MAP_FAILED) return;
    auto* record = static_cast<Record*>(data);
    uint32_t expected = 0;
    // A new file reads zero: the first process to look claims it.
    __atomic_compare_exchange_n(&record->magic, &expected, kMagic, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    if(s_record) munmap(s_record, sizeof(Record));
    s_record = record;
    delete s_folder;
    s_folder = new std::string(state_folder);
}

void power_cut_set_handler(std::function<void()> on_cut) {
    std::lock_guard<std::mutex> guard(s_open_lock);
    delete s_on_cut;
    s_on_cut = on_cut ? new std::function<void()>(std::move(on_cut)) : nullptr;
}

void power_cut_before_write(PowerCutWrite kind) {
    Record* r = s_record;
    if(!r) return;
    const auto index = static_cast<size_t>(kind);
    // Counted before the armed check, so the write that gets cut is in the counts too.
    __atomic_add_fetch(&r->writes[index], 1, __ATOMIC_SEQ_CST);
    if(!load(r->armed) || !(load(r->kinds_mask) & (1u << index))) return;
    uint64_t left = load(r->remaining);
    for(;;) {
        if(left == 0) break;
        // A failed exchange reloads left, so two writers never take the same unit. With a budget
        // of 2, two writes take it to 1 and 0, and the third finds 0 and cuts.
        if(__atomic_compare_exchange_n(&r->remaining, &left, left - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            return;
        }
    }
    // The budget is spent: only the first writer to get here cuts; any
    // other waits for the end of the process.
    uint32_t was_armed = 1;
    if(__atomic_compare_exchange_n(&r->armed, &was_armed, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        __atomic_add_fetch(&r->cuts, 1, __ATOMIC_SEQ_CST);
        msync(r, sizeof(Record), MS_SYNC);
        if(s_on_cut && *s_on_cut) (*s_on_cut)();
        // Ends at once, without exit handlers or static destructors.
        _exit(kPowerCutExitStatus);
    }
    for(;;) pause();
}

void power_cut_arm(uint64_t writes, uint32_t kinds_mask) {
    Record* r = s_record;
    if(!r) return;
    // Disarmed first and armed last, so a writer in another thread or process does not cut on a
    // half-set budget.
    store(r->armed, 0u);
    for(auto& w : r->writes) store(w, uint64_t(0));
    store(r->remaining, writes);
    store(r->kinds_mask, kinds_mask & 0x7u);
    store(r->armed, 1u);
}

bool power_cut_arm_from_words(const std::vector<std::string>& words) {
    if(words.empty() || words[0].empty()) return false;
    char* end = nullptr;
    const unsigned long long n = strtoull(words[0].c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, so "-1" would otherwise arm a huge
    // budget.
    if(*end != '\0' || words[0][0] == '-') return false;
    // Named kinds build the mask bit by bit: "5 card slot" gives 1 | 4 = 5.
    uint32_t mask = words.size() == 1 ? 0x7u : 0u;
    for(size_t i = 1; i < words.size(); ++i) {
        PowerCutWrite kind;
        if(!power_cut_kind_from_name(words[i], &kind)) return false;
        mask |= 1u << static_cast<unsigned>(kind);
    }
    power_cut_arm(n, mask);
    return true;
}

void power_cut_arm_from_environment() {
    const char* text = getenv("KIVO_POWER_CUT");
    if(!text) return;
    std::vector<std::string> words;
    std::istringstream in(text);
    for(std::string w; in >> w;) words.push_back(w);
    if(!power_cut_arm_from_words(words))
        fprintf(stderr, "power cut: KIVO_POWER_CUT=\"%s\" is not N [card] [flash] [slot]\n", text);
    unsetenv("KIVO_POWER_CUT");
}

void power_cut_disarm() {
    if(s_record) store(s_record->armed, 0u);
}

PowerCutStatus power_cut_status() {
    PowerCutStatus status;
    Record* r = s_record;
    if(!r) return status;
    // Each field is loaded on its own, so the result may mix moments while writes go on.
    status.armed = load(r->armed) != 0;
    status.remaining = load(r->remaining);
    status.kinds_mask = load(r->kinds_mask);
    for(int i = 0; i < kPowerCutWriteKinds; ++i) status.writes[i] = load(r->writes[i]);
    status.cuts = load(r->cuts);
    return status;
}

void power_cut_reset_counts() {
    if(!s_record) return;
    for(auto& w : s_record->writes) store(w, uint64_t(0));
}

const char* power_cut_kind_name(PowerCutWrite kind) { return kNames[static_cast<size_t>(kind)]; }

bool power_cut_kind_from_name(const std::string& name, PowerCutWrite* kind) {
    for(int i = 0; i < kPowerCutWriteKinds; ++i) {
        if(name == kNames[i]) {
            *kind = static_cast<PowerCutWrite>(i);
            return true;
        }
    }
    return false;
}
