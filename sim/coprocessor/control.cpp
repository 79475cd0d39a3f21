// The control socket's commands, one line each (see help).
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <sstream>

#include "coprocessor.h"
#include "sim_log.h"

namespace coproc {

namespace {

// Printed one line at a time by the help command. The texts are written by hand and not tied to
// the parsers, so a new command or a changed range, such as 0..4 for switch, has to be changed
// both here and in the method that reads it.
constexpr const char* kHelp[] = {
    "help",
    "status",
    "key press|release|tap <ok|back|start> (tap: a press and its release, sent back to back)",
    "key raw <button-byte> <action-byte>",
    "switch <0..4>... (several: sent back to back) | switch raw <byte>",
    "encoder <delta -32768..32767>",
    "send <channel 0..10> <hex bytes>",
    "bulk <channel> <frames>",
    "resync",
    "fault corrupt-check [n] | lose-bytes <n> | no-answer on|off | late <ms> | stop-reading on|off | none | show",
    "trace on|off | trace show [n]",
    "stats | stats reset",
    "cli disconnect | cli burst <bytes>",
    "cli per | cli per rate <n/s> | cli per values <tx_dones> <crc_fail> <crc_pass> <rssi>",
    "cli per fault none|silent|late <ms>|escape|split|long <bytes>",
    "backup status | backup fault nack|silent|short <bytes>|none",
    "tls [status] | tls last | tls fault sign|cert late [ms]|error|silent|wrong-slot|bad-length|bad-type|none",
    "matter switch on|off | matter status started|complete|failed | matter fabrics <n>",
    "matter commission-delay <ms>|never",
    "ble connect <address> | ble disconnect | ble pair | ble error",
    "ble read <service> <char> | ble write <service> <char> <hex> | ble notifications",
    "ble http [-t <ms>] <request hex>",
    "ble fault tx-done <service>|any <count>|always | ble fault refuse-init <service> | ble fault none",
    "wifi [ap [add SSID SECURITY [PASSPHRASE] [rssi=N] [channel=N] [bssid=X] | remove|on|off SSID | clear]]",
    "wifi net | ping [count [size]] | drop [ms] | lose [ms] | roam <bssid> <channel> [ms] | report <state> [count]",
    "wifi fault connect none|timeout|silent|error | fault dhcp silent|none",
    "rom status | rom install-ms <ms> | rom fault corrupt-ack <packet>|nak <packet>|install-fail|none",
};

// White space of any length separates words and there is no quoting, so a value with a space in it
// arrives as several words. A blank line gives an empty vector, which command() must refuse before
// it reads words[0].
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while(in >> word) words.push_back(word);
    return words;
}

// Decimal (optionally signed) or 0x-prefixed hexadecimal, whole word only.
bool parse_number(const std::string& text, int64_t min, int64_t max, int64_t& value) {
    if(text.empty()) return false;
    const char* start = text.c_str();
    int base = 10;
    // The prefix is stripped by hand, and only when something follows it: "0x1f" is read as "1f"
    // in base 16 and gives 31. Without a prefix the base is fixed at 10, so "010" is ten and not
    // octal eight, and a bare "0x" stops at the x and is refused.
    if(text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start += 2;
    }
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so a value
    // left by an earlier call would refuse a good number.
    errno = 0;
    long long parsed = strtoll(start, &end, base);
    // end == start means that no digit was read; a character left at end means that something
    // follows the digits, as in "12ms".
    if(errno != 0 || end == start || *end != '\0') return false;
    if(parsed < min || parsed > max) return false;
    // Written only after the last check, so a refused word leaves the caller's variable as it was.
    value = parsed;
    return true;
}

// Only the exact lower-case words count. Callers put the result into their conditions, so a wrong
// word falls through to their usage text with value untouched.
bool parse_on_off(const std::string& text, bool& value) {
    if(text == "on")
        value = true;
    else if(text == "off")
        value = false;
    else
        return false;
    return true;
}

// Letters continue the digits from 10, so 'b' gives 'b' - 'a' + 10 = 11. The -1 lets parse_hex
// test both halves of a byte with one sign check.
int hex_digit(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'a' && c <= 'f') return c - 'a' + 10;
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex bytes as separate words ("01 02") or runs ("0102"), optional 0x.
bool parse_hex(const std::vector<std::string>& words, size_t first, std::vector<uint8_t>& bytes) {
    // Each word is checked on its own: "0x0102 03" gives 1, 2, 3, but "1 2" is refused because
    // both words have an odd length. Bytes are appended along the way, so after a false result the
    // vector may hold the part before the bad word and must not be used.
    for(size_t w = first; w < words.size(); w++) {
        std::string word = words[w];
        if(word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) word = word.substr(2);
        if(word.empty() || word.size() % 2 != 0) return false;
        for(size_t i = 0; i < word.size(); i += 2) {
            int hi = hex_digit(word[i]), lo = hex_digit(word[i + 1]);
            if(hi < 0 || lo < 0) return false;
            // The first digit is the high half: "a5" gives 10 << 4 | 5 = 165.
            bytes.push_back((uint8_t)(hi << 4 | lo));
        }
    }
    return true;
}

// A negative time means that no frame has been counted yet; count_frame relies on the same mark to
// set the first time once.
std::string time_text(int64_t us) { return us < 0 ? "-" : std::to_string(us); }

}  // namespace

// Frames that a handler queues reach the link in the pump at the end, not in the handler itself.
// When a reply comes back with deferred set, the real answer follows through done, which is handed
// only to bulk, ble and wifi.
Reply Coprocessor::command(const std::string& line, uint64_t now_us, ReplyDone done) {
    // Set before the dispatch because queue_frame, bulk and the resync compute their release and
    // start times from now_.
    now_ = now_us;
    Reply reply;
    std::vector<std::string> words = split_words(line);
    if(words.empty()) {
        reply.fail("empty command (try help)");
        return reply;
    }
    const std::string& name = words[0];
    if(name == "help") {
        for(const char* text : kHelp) reply.line(text);
    } else if(name == "status") {
        cmd_status(reply);
    } else if(name == "key") {
        cmd_key(words, reply);
    } else if(name == "switch") {
        cmd_switch(words, reply);
    } else if(name == "encoder") {
        cmd_encoder(words, reply);
    } else if(name == "send") {
        cmd_send(words, reply);
    } else if(name == "bulk") {
        cmd_bulk(words, reply, std::move(done));
    } else if(name == "resync") {
        // A handshake needs a device to ask and running firmware to answer: in reset or in the
        // boot loader on_data throws the link's bytes away.
        if(words.size() != 1)
            reply.fail("usage: resync");
        else if(!connected_)
            reply.fail("no device connected");
        else if(dev_reset_ == 0 || rom_boot_)
            reply.fail("the co-processor is not running its firmware");
        else
            request_resync(now_);
    } else if(name == "fault") {
        cmd_fault(words, reply);
    } else if(name == "trace") {
        cmd_trace(words, reply);
    } else if(name == "stats") {
        cmd_stats(words, reply);
    } else if(name == "cli" || name == "matter" || name == "backup" || name == "tls") {
        cmd_channel(words, reply);
    } else if(name == "ble") {
        cmd_ble(words, reply, std::move(done));
    } else if(name == "wifi") {
        cmd_wifi(words, reply, std::move(done));
    } else if(name == "rom") {
        cmd_rom(words, reply);
    } else {
        reply.fail("unknown command: " + name + " (try help)");
    }
    // Sends what was just queued without waiting for the next link event. A short bulk transfer
    // can finish in here, so its done may run before this method has returned the deferred reply.
    pump(now_us);
    return reply;
}

void Coprocessor::cmd_status(Reply& reply) const {
    reply.line(std::string("sync: ") + (in_sync_ ? "yes" : "no"));
    reply.line(std::string("reset: ") + (dev_reset_ ? "running" : "held"));
    std::string names;
    // Bit n of device_channels_ stands for channel n, so a mask of 5 lists channels 0 and 2. The
    // loop ends below Meta because on_meta refuses an announcement for Meta itself.
    for(uint8_t ch = 0; ch < IntercomChannelIdMeta; ch++) {
        if(device_channels_ & (1u << ch)) names += (names.empty() ? "" : " ") + std::string(channel_name(ch));
    }
    reply.line("device channels: " + names);
    reply.line("frames rx: " + std::to_string(frames_rx_));
    reply.line("frames tx: " + std::to_string(frames_tx_));
    reply.line("framing errors: " + std::to_string(framing_errors_));
    reply.line("protocol errors: " + std::to_string(protocol_errors_));
    reply.line(std::string("device: ") + (connected_ ? "connected" : "none"));
    reply.line(std::string("boot: ") + (rom_boot_ ? "boot loader" : "firmware"));
    reply.line("syncs: " + std::to_string(syncs_));
    std::string faults;
    // Only active faults are listed, each with its own leading space so that the text joins onto
    // "faults:". The corrupt-check number is what is left, since send_item counts it down.
    if(faults_.corrupt_check) faults += " corrupt-check " + std::to_string(faults_.corrupt_check);
    if(faults_.lose_bytes) faults += " lose-bytes " + std::to_string(faults_.lose_bytes);
    if(faults_.no_answer) faults += " no-answer";
    if(faults_.late_ms) faults += " late " + std::to_string(faults_.late_ms);
    if(faults_.stop_reading) faults += " stop-reading";
    reply.line("faults:" + (faults.empty() ? std::string(" none") : faults));
    channels_.status_lines(reply.lines);
}

void Coprocessor::send_input(const InputMessage& message, Reply& reply) {
    if(!connected_) {
        reply.fail("no device connected");
        return;
    }
    // Not an error: the reply stays ok with this extra line, and channel_send keeps the message
    // until on_meta sees the device's announcement.
    if(!(device_channels_ & (1u << IntercomChannelIdInput))) {
        reply.line("queued: the device has not announced Input yet");
    }
    channel_send(IntercomChannelIdInput, {message.begin(), message.end()});
}

void Coprocessor::cmd_key(const std::vector<std::string>& words, Reply& reply) {
    // The raw form lets any two byte values through, including ones that name no button or action,
    // to show how the device takes them.
    if(words.size() == 4 && words[1] == "raw") {
        int64_t button, action;
        if(!parse_number(words[2], 0, 255, button) || !parse_number(words[3], 0, 255, action)) {
            reply.fail("key raw takes two bytes 0..255");
            return;
        }
        send_input(input_button_message((uint8_t)button, (uint8_t)action), reply);
        return;
    }
    if(words.size() != 3 || (words[1] != "press" && words[1] != "release" && words[1] != "tap")) {
        reply.fail("usage: key press|release|tap <ok|back|start> | key raw <button-byte> <action-byte>");
        return;
    }
    uint8_t button;
    if(words[2] == "ok")
        button = InputButtonOk;
    else if(words[2] == "back")
        button = InputButtonBack;
    else if(words[2] == "start")
        button = InputButtonStart;
    else {
        reply.fail("unknown key: " + words[2] + " (ok, back or start)");
        return;
    }
    // A tap is short whatever the host's pace: no round trip of the caller's lies between the
    // press and its release.
    if(words[1] != "release") send_input(input_button_message(button, InputActionPress), reply);
    // Without a device the press has already failed, and the test of reply.ok keeps the release
    // from adding a second failure.
    if(words[1] != "press" && reply.ok) send_input(input_button_message(button, InputActionRelease), reply);
}

void Coprocessor::cmd_switch(const std::vector<std::string>& words, Reply& reply) {
    int64_t value;
    if(words.size() == 3 && words[1] == "raw") {
        if(!parse_number(words[2], 0, 255, value)) {
            reply.fail("switch raw takes a byte 0..255");
            return;
        }
        send_input(input_switch_message((uint8_t)value), reply);
        return;
    }
    // Several positions are a burst of moves, sent back to back.
    std::vector<int64_t> positions;
    for(size_t i = 1; i < words.size(); ++i) {
        // Stops at the first bad word and leaves the list short. For "switch 1 9 2" positions
        // holds one entry against three words, so the comparison below refuses the line before any
        // move is sent.
        if(!parse_number(words[i], 0, 4, value)) break;
        positions.push_back(value);
    }
    if(words.size() < 2 || positions.size() != words.size() - 1) {
        reply.fail("usage: switch <0..4>... | switch raw <byte>");
        return;
    }
    for(int64_t position : positions) {
        send_input(input_switch_message((uint8_t)position), reply);
        if(!reply.ok) return;
        // Remembered for on_meta, which reports the position when the device first announces
        // Input. It changes only after send_input accepted the move, and the raw form leaves it
        // alone.
        switch_position_ = (int)position;
    }
}

void Coprocessor::cmd_encoder(const std::vector<std::string>& words, Reply& reply) {
    int64_t delta;
    // The range is exactly that of int16_t, so the cast below cannot change the value.
    if(words.size() != 2 || !parse_number(words[1], -32768, 32767, delta)) {
        reply.fail("usage: encoder <delta -32768..32767>");
        return;
    }
    send_input(input_encoder_message((int16_t)delta), reply);
}

void Coprocessor::cmd_send(const std::vector<std::string>& words, Reply& reply) {
    // At least one hex word is required, and parse_hex refuses a word without digits, so the
    // payload has at least one byte once it is parsed.
    if(words.size() < 3) {
        reply.fail("usage: send <channel 0..10> <hex bytes>");
        return;
    }
    int channel = channel_parse(words[1].c_str());
    if(channel < 0) {
        reply.fail("unknown channel: " + words[1]);
        return;
    }
    std::vector<uint8_t> payload;
    if(!parse_hex(words, 2, payload)) {
        reply.fail("bad hex bytes");
        return;
    }
    // Checked before the frame is built, because a frame has a fixed size and its data area ends
    // at kFrameDataMax.
    if(payload.size() > kFrameDataMax) {
        reply.fail("payload of " + std::to_string(payload.size()) + " bytes, at most 1019 fit a frame");
        return;
    }
    if(!connected_) {
        reply.fail("no device connected");
        return;
    }
    // Raw: it does not wait for the device's announcement.
    queue_frame((uint8_t)channel, payload, false, false);
}

void Coprocessor::cmd_bulk(const std::vector<std::string>& words, Reply& reply, ReplyDone done) {
    int64_t frames;
    // With a wrong number of words channel becomes -1, and the || below then stops before it
    // touches words[2], which may not exist.
    int channel = words.size() == 3 ? channel_parse(words[1].c_str()) : -1;
    if(channel < 0 || !parse_number(words[2], 1, 100000000, frames)) {
        reply.fail("usage: bulk <channel 0..10> <frames 1..100000000>");
        return;
    }
    if(!connected_) {
        reply.fail("no device connected");
        return;
    }
    // There is a single bulk_ slot; a second transfer would overwrite the first one's counters and
    // lose its done.
    if(bulk_) {
        reply.fail("a bulk transfer is running");
        return;
    }
    // Refused up front because pump ends a running transfer as soon as it finds this fault on.
    if(faults_.no_answer) {
        reply.fail("the no-answer fault is on");
        return;
    }
    // The two zeros are the queued and sent counts. No frame is built here: pump makes them one at
    // a time, and bulk_finish sends the deferred answer through the stored done.
    bulk_ = Bulk{(uint8_t)channel, (uint64_t)frames, 0, 0, now_, std::move(done)};
    reply.deferred = true;
}

// Takes the text without the leading "fault" and puts that word back, so that fault_words finds
// its arguments at the same indexes as for a typed command. "no-answer" becomes fault, no-answer,
// on.
bool Coprocessor::apply_fault(const std::string& words, std::string& error) {
    std::vector<std::string> list{"fault"};
    for(auto& w : split_words(words)) list.push_back(w);
    // A start-up switch fault without a level means "on".
    if(list.size() == 2 && (list[1] == "no-answer" || list[1] == "stop-reading")) list.push_back("on");
    return fault_words(list, error);
}

bool Coprocessor::fault_words(const std::vector<std::string>& words, std::string& error) {
    // A missing kind becomes an empty string, which matches no branch and ends in the usage text.
    // So does a known kind with a wrong word count or a wrong on/off word.
    const std::string kind = words.size() >= 2 ? words[1] : "";
    int64_t value = 0;
    bool on = false;
    if(kind == "corrupt-check" && words.size() <= 3) {
        if(words.size() == 3 && !parse_number(words[2], 1, 1000000, value)) {
            error = "corrupt-check takes a count 1..1000000";
            return false;
        }
        // This is a count of frames still to be spoiled; without a number just the next one is.
        // Setting it again replaces the count and does not add to it.
        faults_.corrupt_check = words.size() == 3 ? (uint32_t)value : 1;
    } else if(kind == "lose-bytes" && words.size() == 3) {
        if(!parse_number(words[2], 1, (int64_t)kFrameSize, value)) {
            error = "lose-bytes takes a count 1..1024";
            return false;
        }
        faults_.lose_bytes = (uint32_t)value;
    } else if(kind == "no-answer" && words.size() == 3 && parse_on_off(words[2], on)) {
        faults_.no_answer = on;
        // Answers already queued, for example held back by the late fault, must not go out after
        // the switch-over. Frames in frame_queue_ are dropped later, by pump.
        if(on) std::erase_if(sync_queue_, [](const TxItem&) { return true; });
    } else if(kind == "late" && words.size() == 3) {
        if(!parse_number(words[2], 0, 60000, value)) {
            error = "late takes milliseconds 0..60000";
            return false;
        }
        // Applies to what is queued from now on; items already in a queue keep the release time
        // they were given.
        faults_.late_ms = (uint32_t)value;
    } else if(kind == "stop-reading" && words.size() == 3 && parse_on_off(words[2], on)) {
        // Repeating the present state does nothing, so READY is not sent twice and held input is
        // not replayed twice.
        if(on != faults_.stop_reading) {
            faults_.stop_reading = on;
            own_ready_ = on ? 0 : 1;
            if(connected_) send_line(LinkLineReady, own_ready_);
            if(!on) {
                std::vector<uint8_t> held;
                // By now stop_reading is off, so on_data handles these bytes and does not hold
                // them again. Moving them to a local vector empties held_ first, so it is not
                // changed while it is being read.
                held.swap(held_);
                on_data(held);
            }
        }
    } else if(kind == "none" && words.size() == 2) {
        // Clearing the struct alone would leave READY at 0 and the held input unread. The flag is
        // therefore set again and switched off through the stop-reading branch, which sees a
        // change and does both.
        bool was_reading_stopped = faults_.stop_reading;
        faults_ = Faults{};
        if(was_reading_stopped) {
            faults_.stop_reading = true;
            return fault_words({"fault", "stop-reading", "off"}, error);
        }
    } else {
        error =
            "usage: fault corrupt-check [n] | lose-bytes <n> | no-answer on|off | late <ms> | "
            "stop-reading on|off | none";
        return false;
    }
    return true;
}

void Coprocessor::cmd_fault(const std::vector<std::string>& words, Reply& reply) {
    // show is handled here and not in fault_words, because it only prints and needs the reply;
    // apply_fault therefore does not know it.
    if(words.size() == 2 && words[1] == "show") {
        reply.line("corrupt-check: " + std::to_string(faults_.corrupt_check));
        reply.line("lose-bytes: " + std::to_string(faults_.lose_bytes));
        reply.line(std::string("no-answer: ") + (faults_.no_answer ? "on" : "off"));
        reply.line("late: " + std::to_string(faults_.late_ms));
        reply.line(std::string("stop-reading: ") + (faults_.stop_reading ? "on" : "off"));
        return;
    }
    std::string error;
    if(!fault_words(words, error)) reply.fail(error);
}

void Coprocessor::cmd_trace(const std::vector<std::string>& words, Reply& reply) {
    bool on;
    // A second word other than on or off, such as show, makes parse_on_off fail and passes on to
    // the next test.
    if(words.size() == 2 && parse_on_off(words[1], on)) {
        trace_on_ = on;
        return;
    }
    if(words.size() >= 2 && words.size() <= 3 && words[1] == "show") {
        int64_t n = 20;
        if(words.size() == 3 && !parse_number(words[2], 1, (int64_t)kTraceRingMax, n)) {
            reply.fail("trace show takes a count 1.." + std::to_string(kTraceRingMax));
            return;
        }
        // Limits the request to what the ring holds. With 100 lines and the default of 20 the loop
        // runs from 80 to 99, oldest first; an empty ring prints nothing.
        size_t count = std::min<size_t>((size_t)n, trace_ring_.size());
        for(size_t i = trace_ring_.size() - count; i < trace_ring_.size(); i++) reply.line(trace_ring_[i]);
        return;
    }
    reply.fail("usage: trace on|off | trace show [n]");
}

// Session and stack commands of the Cli and Matter channels; what they send
// waits for the device's announcement like every channel message.
void Coprocessor::cmd_channel(const std::vector<std::string>& words, Reply& reply) {
    // The channel's parser gets the arguments without the command name, so its first word is the
    // subcommand; the list is empty when only the name was typed.
    std::vector<std::string> rest(words.begin() + 1, words.end());
    std::string error;
    bool ok;
    if(words[0] == "backup")
        ok = channels_.backup_command(rest, reply.lines, error);
    else if(words[0] == "tls")
        ok = channels_.tls_command(rest, reply.lines, error);
    else if(words[0] == "cli")
        ok = channels_.cli_command(rest, reply.lines, error);
    else
        ok = channels_.matter_command(rest, error);
    if(!ok) reply.fail(error);
}

// The BLE stack and the phone; http and write answer once the device has
// taken the writes (and, for http, sent the whole answer).
void Coprocessor::cmd_ble(const std::vector<std::string>& words, Reply& reply, ReplyDone done) {
    std::vector<std::string> rest(words.begin() + 1, words.end());
    std::string error;
    bool deferred = false;
    // Wraps done in the form the BLE side calls back with. Lines gathered before a failure are
    // kept and printed ahead of the error, and a caller without done is simply not told.
    auto finish = [done = std::move(done)](bool ok, std::vector<std::string> lines, std::string why) {
        Reply final_reply;
        final_reply.lines = std::move(lines);
        if(!ok) final_reply.fail(std::move(why));
        if(done) done(final_reply);
    };
    if(!channels_.ble_command(rest, reply.lines, error, std::move(finish), deferred)) reply.fail(error);
    // ble_command decides whether the answer comes now or through finish; deferred stays false for
    // commands that are complete on return.
    reply.deferred = deferred;
}

// The access points, the association and the network behind Wi-Fi.
void Coprocessor::cmd_wifi(const std::vector<std::string>& words, Reply& reply, ReplyDone done) {
    std::vector<std::string> lines;
    std::string error;
    if(words.size() >= 2 && words[1] == "ping") {
        // Defaults for words left out. The size tests run only when the word is there, and count
        // is checked before size.
        int64_t count = 4, size = 56;
        if(words.size() > 4 || (words.size() > 2 && !parse_number(words[2], 1, 1000, count)) ||
           (words.size() > 3 && !parse_number(words[3], 8, 977, size))) {
            reply.fail("usage: wifi ping [COUNT (1-1000) [SIZE (8-977)]]");
            return;
        }
        // The result of a ping exists only after the echoes are done, so without done there would
        // be no way to deliver it.
        if(!done) {
            reply.fail("wifi ping needs a connection that waits for its reply");
            return;
        }
        // The lambda takes a copy of done, since this method has returned by the time the result
        // arrives. deferred is set only if the ping really started; otherwise the error is the
        // immediate reply.
        const bool started = channels_.wifi_ping((int)count, (int)size,
                                                 [done](std::vector<std::string> result) {
                                                     Reply final_reply;
                                                     for(std::string& line : result) final_reply.line(std::move(line));
                                                     done(final_reply);
                                                 },
                                                 error);
        if(!started) {
            reply.fail(error);
            return;
        }
        reply.deferred = true;
        return;
    }
    if(!channels_.wifi_command({words.begin() + 1, words.end()}, lines, error)) reply.fail(error);
    // Runs after a failure too, so lines that the command produced before it failed are still
    // shown.
    for(std::string& line : lines) reply.line(std::move(line));
}

// Entry point for Wi-Fi results that become ready outside a command or link event. Like the other
// entry points it sets now_ first, and it pumps afterwards so that frames queued by the delivery
// leave at once.
void Coprocessor::on_wifi_ready(uint64_t now_us) {
    now_ = now_us;
    channels_.wifi_deliver();
    pump(now_us);
}

void Coprocessor::cmd_stats(const std::vector<std::string>& words, Reply& reply) {
    if(words.size() == 2 && words[1] == "reset") {
        // Clears the per-channel figures only; the frame and error totals shown by status keep
        // counting.
        stats_ = {};
        return;
    }
    if(words.size() != 1) {
        reply.fail("usage: stats | stats reset");
        return;
    }
    // Runs up to IntercomChannelIdMax and so includes Meta, whose announcements are counted as
    // well, unlike the channel list in status.
    for(uint8_t ch = 0; ch < IntercomChannelIdMax; ch++) {
        const ChannelStats& s = stats_[ch];
        std::string line = std::string(channel_name(ch)) + ":";
        for(int dir = DirectionRx; dir <= DirectionTx; dir++) {
            line += std::string(dir == DirectionRx ? " rx " : ", tx ") + std::to_string(s.frames[dir]) + " frames " +
                    std::to_string(s.bytes[dir]) + " bytes first " + time_text(s.first_us[dir]) + " last " +
                    time_text(s.last_us[dir]) + " us";
        }
        reply.line(line);
    }
}

}  // namespace coproc
