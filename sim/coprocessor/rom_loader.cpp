/*
 * Plays a ROM boot loader on the second serial line, from its first prompt to an image stored in a
 * slot file. start() opens a session; on_bytes() then samples what arrives at the loader's current
 * rate and drives the state from menu to slot choice to Kermit transfer. Answers wait in pending_
 * with a release time until on_time() moves the due ones to out_, where take_output() collects
 * them. on_time() also completes the install, so it has to be called at next_deadline() for the
 * session to move on.
 */
#include "rom_loader.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <power_cut/power_cut.h>
#include <uart_line/uart_line.h>

#include "sim_log.h"

namespace coproc {

namespace {

// Each start() goes back to this rate, whatever the last session had switched to.
constexpr uint32_t kStartRate = 115200;
// Between two prompts: the flasher takes each as one arrival.
constexpr uint64_t kBurstGapUs = 30000;
// The loader's 'U' for the device's auto-baud: late enough that the device
// has armed its measurement after its own 'U'.
constexpr uint64_t kLeaderAnswerUs = 20000;
// Also the spacing of the points where a power cut can strike: a 10000-byte image has three,
// before blocks of 4096, 4096 and 1808 bytes.
constexpr size_t kSlotBlock = 4096;
// Larger than the 48 bytes rps_version_text() needs, so an image that installs always has a
// version text.
constexpr size_t kRpsMin = 64;

struct RateKey {
    char key;
    uint32_t rate;
};
constexpr RateKey kRates[] = {{'0', 9600}, {'1', 38400}, {'2', 230400}, {'3', 460800}, {'4', 921600}, {'5', 115200}};

const char kMenu[] =
    "\r\nB  Burn Wireless Firmware Image\r\n4  Burn M4 Image\r\nb  Change UART Baud Rate\r\n"
    "Enter Next Command\r\n";

}  // namespace

// Chip and rom are printed in hex without padding and the rest in decimal: chip 1 and rom 10 begin
// the text with "1a". The longest result is 28 characters, well within the buffer.
std::string rps_version_text(std::span<const uint8_t> image) {
    if(image.size() < 48) return "";
    // Offset 12: build, security, minor, major; offset 44: patch, customer
    // id, rom id, chip id.
    const uint8_t build = image[12], security = image[13], minor = image[14], major = image[15];
    const uint8_t patch = image[44], customer = image[45], rom = image[46], chip = image[47];
    char text[64];
    snprintf(text, sizeof(text), "%x%x.%u.%u.%u.%u.%u.%u", chip, rom, major, minor, security, patch, customer, build);
    return text;
}

RomLoader::RomLoader(Options options) : options_(std::move(options)) {}

// Queues text at the rate in force now, so a later change of rate_ does not alter bursts already
// waiting. Two calls for the same moment t leave at t and t + 30 ms. A last_release_us_ of 0 means
// nothing was sent yet in this session.
void RomLoader::say(uint64_t at_us, const std::string& text) {
    // Bursts leave in order, each at least a gap after the one before.
    if(last_release_us_ != 0 && at_us < last_release_us_ + kBurstGapUs) at_us = last_release_us_ + kBurstGapUs;
    last_release_us_ = at_us;
    pending_.push_back({at_us, {rate_, std::vector<uint8_t>(text.begin(), text.end())}});
}

// Begins a fresh session from any state and drops a transfer or output still under way.
// last_result_ and faults not yet used carry over.
void RomLoader::start(uint64_t now_us) {
    state_ = State::Started;
    rate_ = kStartRate;
    kermit_.reset();
    pending_.clear();
    out_.clear();
    last_release_us_ = 0;
    sim_log("ROM boot loader started on USART2 at %u baud", rate_);
    say(now_us + kBurstGapUs, "\r\nEnter 'U' to start the boot loader\r\n");
}

// An install still waiting for its time is dropped with the state, so its slot file stays as it
// was. last_result_ is kept for status_lines().
void RomLoader::stop() {
    if(state_ == State::Off) return;
    state_ = State::Off;
    kermit_.reset();
    pending_.clear();
    out_.clear();
}

void RomLoader::on_bytes(std::span<const uint8_t> bytes, uint32_t rate, uint64_t now_us) {
    if(state_ == State::Off) return;
    if(state_ == State::Kermit) {
        std::vector<uint8_t> sampled;
        sampled.reserve(bytes.size());
        // A sender at another rate than rate_ has its bytes altered here, before the Kermit
        // receiver sees them.
        for(uint8_t b : bytes) sampled.push_back(uart_line_sample(b, rate, rate_).byte);
        std::vector<uint8_t> answer;
        kermit_->feed(sampled, answer);
        // Bypasses say(), so packet answers get no 30 ms gap. It is queued before the outcome is
        // looked at, so the answer to the last packet still goes out.
        if(!answer.empty()) pending_.push_back({now_us, {rate_, std::move(answer)}});
        if(kermit_->failed()) {
            sim_log("ROM boot loader: the transfer failed (%s)", kermit_->error().c_str());
            last_result_ = "transfer failed: " + kermit_->error();
            state_ = State::Ended;
        } else if(kermit_->done()) {
            sim_log("ROM boot loader: %zu bytes received in %u packets; installing", kermit_->file().size(),
                    kermit_->packets());
            // The image is complete but not stored yet; on_time() calls finish_install() once
            // install_at_us_ is reached.
            state_ = State::Installing;
            install_at_us_ = now_us + uint64_t(options_.install_ms) * 1000;
        }
        return;
    }
    for(uint8_t b : bytes) on_byte(uart_line_sample(b, rate, rate_).byte, now_us);
}

// Handles one typed key. A key that the current state does not know changes nothing and gets no
// answer, so the loader simply goes on waiting.
void RomLoader::on_byte(uint8_t byte, uint64_t now_us) {
    switch(state_) {
    case State::Started:
        if(byte != 'U') return;
        state_ = State::Menu;
        say(now_us, "\r\nBootLoader Version 1.0.4\r\n");
        say(now_us, kMenu);
        return;
    case State::Menu:
    case State::Updated:
        if(byte == 'b') {
            state_ = State::RateList;
            say(now_us,
                "\r\nSelect the UART Baud Rate\r\n0 9600\r\n1 38400\r\n2 230400\r\n3 460800\r\n4 921600\r\n"
                "5 115200\r\n");
        } else if(byte == 'B' || byte == '4') {
            // Remembered past the slot prompt: it decides whether slot 0 is allowed and which slot
            // file is written.
            nwp_image_ = byte == 'B';
            state_ = State::SlotPrompt;
            say(now_us, nwp_image_ ? "\r\nEnter Wireless Image No(0-f)" : "\r\nEnter M4 Image No(1-f)");
        }
        return;
    case State::RateList:
        for(const RateKey& r : kRates) {
            if(byte != uint8_t(r.key)) continue;
            // The key arrived at the old rate; from now on the loader listens at the new one.
            rate_ = r.rate;
            // Nothing is sent at this point; the loader first waits for a 'U' at the new rate as
            // proof that the device has switched too.
            state_ = State::AwaitNewLeader;
            sim_log("ROM boot loader: UART rate %u", rate_);
        }
        return;
    case State::AwaitNewLeader:
        if(byte != 'U') return;
        state_ = State::Updated;
        // Queued directly with its own delay, then noted as the last release so that say() spaces
        // the texts behind it: 'U' leaves at 20 ms, the confirmation at 50 ms and the menu at 80
        // ms.
        pending_.push_back({now_us + kLeaderAnswerUs, {rate_, {'U'}}});
        last_release_us_ = now_us + kLeaderAnswerUs;
        say(now_us, "\r\nBaud Rate was updated successfully!\r\n");
        say(now_us, kMenu);
        return;
    case State::SlotPrompt: {
        int slot = -1;
        if(byte >= '0' && byte <= '9') slot = byte - '0';
        if(byte >= 'a' && byte <= 'f') slot = byte - 'a' + 10;
        // Slots are one lowercase hex digit, so 'c' is 12 and 'C' is ignored. Slot 0 exists for
        // the wireless image only.
        if(slot < 0 || (!nwp_image_ && slot == 0)) return;
        slot_ = slot;
        state_ = State::Kermit;
        KermitReceiver::Options k;
        k.corrupt_ack_packet = faults_.corrupt_ack_packet;
        k.nak_packet = faults_.nak_packet;
        faults_.corrupt_ack_packet = faults_.nak_packet = -1;  // each fault once
        kermit_.emplace(k);
        say(now_us, nwp_image_ ? "\r\nSend NWP firmware(*.rps) " : "\r\nSend MCU firmware(*.rps)");
        return;
    }
    default: return;
    }
}

// Runs once per transfer, from on_time(). An image under kRpsMin bytes or a requested failure ends
// the session without touching the slot, and the requested failure is used up either way.
void RomLoader::finish_install(uint64_t now_us) {
    const std::vector<uint8_t>& image = kermit_->file();
    bool ok = !faults_.install_fails && image.size() >= kRpsMin;
    faults_.install_fails = false;
    if(ok) ok = store_slot(image);
    last_result_ = ok ? "installed " + std::string(nwp_image_ ? "nwp" : "m4") + " slot " + std::to_string(slot_) + " " +
                            rps_version_text(image)
                      : "install failed";
    sim_log("ROM boot loader: %s", last_result_.c_str());
    state_ = State::Ended;
    say(now_us, ok ? "\r\nUpgradation Successful\r\n" : "\r\nUpgradation Failed\r\n");
}

std::string RomLoader::slot_path(bool nwp, int slot) const {
    return options_.state_folder + "/coprocessor-slot-" + (nwp ? "nwp-" : "m4-") + std::to_string(slot) + ".rps";
}

// Writes the image to a ".new" file beside the slot and renames it over the old one at the end.
// Without a state folder nothing is kept and the install counts as successful.
bool RomLoader::store_slot(const std::vector<uint8_t>& image) {
    if(options_.state_folder.empty()) return true;
    const std::string path = slot_path(nwp_image_, slot_);
    const std::string temporary = path + ".new";
    FILE* f = fopen(temporary.c_str(), "wb");
    if(!f) return false;
    bool ok = true;
    for(size_t at = 0; at < image.size() && ok; at += kSlotBlock) {
        power_cut_before_write(PowerCutWrite::Slot);
        const size_t n = std::min(kSlotBlock, image.size() - at);
        // Flushed block by block, so that the blocks before a power cut have left the process's
        // own buffer when it strikes.
        ok = fwrite(image.data() + at, 1, n, f) == n && fflush(f) == 0;
    }
    // fclose() stands first so that the file is closed even after a failed write; its own failure
    // counts as well.
    ok = fclose(f) == 0 && ok;
    // The slot changes whole or not at all.
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if(!ok) remove(temporary.c_str());
    return ok;
}

void RomLoader::on_time(uint64_t now_us) {
    // Comes before the release loop, so the result text can leave in this same call if the gap
    // since the last prompt has passed.
    if(state_ == State::Installing && now_us >= install_at_us_) finish_install(now_us);
    size_t sent = 0;
    while(sent < pending_.size() && pending_[sent].at_us <= now_us) out_.push_back(std::move(pending_[sent++].burst));
    pending_.erase(pending_.begin(), pending_.begin() + long(sent));
}

std::optional<uint64_t> RomLoader::next_deadline() const {
    std::optional<uint64_t> next;
    // The front is enough: on_time() releases strictly in queue order and stops at the first burst
    // not yet due.
    if(!pending_.empty()) next = pending_.front().at_us;
    if(state_ == State::Installing && (!next || install_at_us_ < *next)) next = install_at_us_;
    return next;
}

std::vector<RomLoader::Burst> RomLoader::take_output() {
    std::vector<Burst> out;
    out.swap(out_);
    return out;
}

// Reads wireless slot 0 afresh on each call, so a newly installed image shows at once. Empty when
// there is no state folder, no file, or a file under 48 bytes.
std::string RomLoader::firmware_version() const {
    if(options_.state_folder.empty()) return "";
    std::ifstream in(slot_path(true, 0), std::ios::binary);
    if(!in) return "";
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return rps_version_text(image);
}

void RomLoader::status_lines(std::vector<std::string>& lines) const {
    // Indexed by the value of state_, so the names must follow the order of State.
    static const char* const kStates[] = {"off",      "started", "menu",   "rate list",  "awaiting new leader",
                                          "rate set", "slot",    "kermit", "installing", "ended"};
    lines.push_back(std::string("rom: ") + kStates[int(state_)] + " at " + std::to_string(rate_) + " baud");
    lines.push_back("rom last: " + last_result_);
    lines.push_back("rom install ms: " + std::to_string(options_.install_ms));
    // Wireless slots are listed first, then M4; slots without a readable file are passed over.
    for(int nwp = 1; nwp >= 0; --nwp) {
        for(int slot = 0; slot < 16; ++slot) {
            std::ifstream in(slot_path(nwp == 1, slot), std::ios::binary);
            if(!in) continue;
            std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            lines.push_back(std::string("rom slot ") + (nwp ? "nwp " : "m4 ") + std::to_string(slot) + ": " +
                            std::to_string(image.size()) + " bytes, version " + rps_version_text(image));
        }
    }
}

}  // namespace coproc
