// Snapshot JSON both ways and the range checks a received snapshot must
// pass before the service applies it.
#include "kivo_timer_snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// 36 characters with dashes after 8, 12, 16 and 20 digits, the layout the card id check accepts.
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";

// Takes over the heap text and frees it. A failed print gives an empty string, which then fails
// the caller's comparison instead of crashing it, and free() accepts the null pointer.
std::string serialize(const KivoTimerSnapshot& snapshot) {
    char* text = kivo_timer_snapshot_serialize(&snapshot);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// No terminator is copied, so the end of the string comes from the zero fill. The fill also keeps
// the bytes after the id fixed, and an id longer than KIVO_TIMER_CARD_ID_LENGTH is cut there.
void set_card(KivoTimerSnapshotCommon& common, const char* card_id, bool paused) {
    memset(common.card_id, 0, sizeof(common.card_id));
    memcpy(common.card_id, card_id, std::min(strlen(card_id), size_t(KIVO_TIMER_CARD_ID_LENGTH)));
    common.is_paused = paused;
}

// Third interval (index 2) of four cycles of 25 and 5 minutes, paused with
// 22 minutes left.
KivoTimerSnapshot interval_example() {
    KivoTimerSnapshot s{};
    s.type = KivoTimerSnapshotTypeInterval;
    s.timestamp_ms = 1765800000123;
    set_card(s.interval.common, kNil, true);
    // Intervals count work and rest alike, starting with work, so index 2 is the second work
    // interval and its total of 1500000 ms equals the work time in the settings below.
    s.interval.state = {2, 1500000, 1320000};
    s.interval.settings = {1500000, 300000, 4, false};
    return s;
}

// A running timer with a valid id. Besides its own tests it serves as known content for records
// that a refused text must leave alone.
KivoTimerSnapshot simple_example(uint32_t left_ms) {
    KivoTimerSnapshot s{};
    s.type = KivoTimerSnapshotTypeSimple;
    s.timestamp_ms = 1765800000000;
    set_card(s.simple.common, "3F2504E0-4F89-11D3-9A0C-0305E82C3301", false);
    s.simple.time_left_ms = left_ms;
    return s;
}

TEST(KivoTimerSnapshotJson, PrintsKeysInOrderWithoutWhiteSpace) {
    struct Case {
        KivoTimerSnapshot snapshot;
        const char* json;
    };
    KivoTimerSnapshot not_started{};
    not_started.type = KivoTimerSnapshotTypeNotStarted;
    not_started.timestamp_ms = 42;
    KivoTimerSnapshot infinite{};
    infinite.type = KivoTimerSnapshotTypeInfinite;
    // A negative stamp is legal and has to keep its sign in both directions.
    infinite.timestamp_ms = -5;
    set_card(infinite.infinite.common, kNil, false);
    // A stamp beyond the precision of a double's 15 printed digits stays an
    // exact integer.
    KivoTimerSnapshot big = simple_example(60000);
    big.timestamp_ms = INT64_MAX;
    // clang-format off
    const Case cases[] = {
        {not_started, R"({"snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":42})"},
        {infinite, R"({"snapshot":{"type":"INFINITE","card_id":"00000000-0000-0000-0000-000000000000","is_paused":false},"snapshot_timestamp_ms":-5})"},
        {simple_example(60000), R"({"snapshot":{"type":"SIMPLE","card_id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","is_paused":false,"time_left_ms":60000},"snapshot_timestamp_ms":1765800000000})"},
        {big, R"({"snapshot":{"type":"SIMPLE","card_id":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","is_paused":false,"time_left_ms":60000},"snapshot_timestamp_ms":9223372036854775807})"},
        {interval_example(),
         R"({"snapshot":{"type":"INTERVAL","card_id":"00000000-0000-0000-0000-000000000000","is_paused":true,"current_interval":2,"current_interval_time_total_ms":1500000,"current_interval_time_left_ms":1320000,"interval_settings":{"type":"INTERVAL","interval_work_ms":1500000,"interval_rest_ms":300000,"interval_work_cycles_count":4,"is_autostart_enabled":false}},"snapshot_timestamp_ms":1765800000123})"},
    };
    // clang-format on
    for(const Case& c : cases) {
        std::string text = serialize(c.snapshot);
        EXPECT_EQ(text, c.json);
        // And back: every field survives.
        KivoTimerSnapshot back{};
        ASSERT_TRUE(kivo_timer_snapshot_deserialize(&back, text.c_str())) << text;
        EXPECT_EQ(back.type, c.snapshot.type);
        EXPECT_EQ(back.timestamp_ms, c.snapshot.timestamp_ms);
        // A timer that has not started carries no card id or pause flag in its text, so there is
        // nothing to compare.
        if(c.snapshot.type != KivoTimerSnapshotTypeNotStarted) {
            // The common part is read through simple for Infinite and Interval snapshots as well.
            // This works as long as each of those members keeps its common part at the same place.
            EXPECT_STREQ(back.simple.common.card_id, c.snapshot.simple.common.card_id);
            EXPECT_EQ(back.simple.common.is_paused, c.snapshot.simple.common.is_paused);
        }
        if(c.snapshot.type == KivoTimerSnapshotTypeSimple) {
            EXPECT_EQ(back.simple.time_left_ms, c.snapshot.simple.time_left_ms);
        }
        if(c.snapshot.type == KivoTimerSnapshotTypeInterval) {
            // The state is three numbers and can be compared as bytes. The settings end in a bool
            // that padding may follow, so they are compared field by field.
            EXPECT_EQ(0, memcmp(&back.interval.state, &c.snapshot.interval.state, sizeof(back.interval.state)));
            EXPECT_EQ(back.interval.settings.work_time_ms, c.snapshot.interval.settings.work_time_ms);
            EXPECT_EQ(back.interval.settings.rest_time_ms, c.snapshot.interval.settings.rest_time_ms);
            EXPECT_EQ(back.interval.settings.cycles_count, c.snapshot.interval.settings.cycles_count);
            EXPECT_EQ(back.interval.settings.is_autostart_enabled, c.snapshot.interval.settings.is_autostart_enabled);
        }
    }
}

TEST(KivoTimerSnapshotJson, RejectsIncompleteOrMistypedTextsAndLeavesTheRecordAlone) {
    // Each text breaks one thing. Type names are matched with their case, so "not_started" is
    // refused, unlike the modes of a settings document. A stamp inside the snapshot object does
    // not count, and card ids of 35 and 37 characters fail already here, before any range check.
    const char* texts[] = {
        "",
        "not json",
        "[]",
        R"({"snapshot_timestamp_ms":1})",
        R"({"snapshot":[],"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"not_started"},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"PAUSED"},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"NOT_STARTED"}})",
        R"({"snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":"1765800000000"})",
        R"({"snapshot":{"type":"NOT_STARTED","snapshot_timestamp_ms":1}})",
        R"({"snapshot":{"type":"INFINITE","is_paused":false},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"INFINITE","card_id":"00000000-0000-0000-0000-00000000000","is_paused":false},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"INFINITE","card_id":"00000000-0000-0000-0000-0000000000000","is_paused":false},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"INFINITE","card_id":"00000000-0000-0000-0000-000000000000","is_paused":"no"},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"SIMPLE","card_id":"00000000-0000-0000-0000-000000000000","is_paused":false},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"SIMPLE","card_id":"00000000-0000-0000-0000-000000000000","is_paused":false,"time_left_ms":"5"},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"INTERVAL","card_id":"00000000-0000-0000-0000-000000000000","is_paused":true,"current_interval":2,"current_interval_time_total_ms":1500000,"current_interval_time_left_ms":1320000},"snapshot_timestamp_ms":1})",
        R"({"snapshot":{"type":"INTERVAL","card_id":"00000000-0000-0000-0000-000000000000","is_paused":true,"current_interval":2,"current_interval_time_total_ms":1500000,"current_interval_time_left_ms":1320000,"interval_settings":{"interval_work_ms":1500000,"interval_rest_ms":300000,"interval_work_cycles_count":4}},"snapshot_timestamp_ms":1})",
    };
    for(const char* text : texts) {
        // Filled with a valid Simple snapshot first, so that a reader which stores the type or the
        // stamp before it finds the error would change the bytes compared below.
        KivoTimerSnapshot snapshot = simple_example(1234);
        const KivoTimerSnapshot before = snapshot;
        EXPECT_FALSE(kivo_timer_snapshot_deserialize(&snapshot, text)) << text;
        EXPECT_EQ(0, memcmp(&snapshot, &before, sizeof(snapshot))) << text;
    }
    KivoTimerSnapshot snapshot{};
    // A null text is refused like any other bad text.
    EXPECT_FALSE(kivo_timer_snapshot_deserialize(&snapshot, nullptr));
}

TEST(KivoTimerSnapshotJson, EveryTruncationOfAValidTextFails) {
    // The Interval text nests deepest. Its later prefixes hold every snapshot field and lack just
    // the stamp or the last brace, and they must still fail.
    std::string text = serialize(interval_example());
    for(size_t length = 0; length < text.size(); ++length) {
        KivoTimerSnapshot snapshot{};
        EXPECT_FALSE(kivo_timer_snapshot_deserialize(&snapshot, text.substr(0, length).c_str())) << length;
    }
}

TEST(KivoTimerSnapshotJson, NotStartedNeedsOnlyItsTypeAndStamp) {
    // The record holds a running Simple timer beforehand, which must not keep a text without a
    // card id from being accepted.
    KivoTimerSnapshot snapshot = simple_example(1234);
    ASSERT_TRUE(kivo_timer_snapshot_deserialize(
        &snapshot, R"({"snapshot":{"type":"NOT_STARTED"},"snapshot_timestamp_ms":1765800000999.7})"));
    EXPECT_EQ(snapshot.type, KivoTimerSnapshotTypeNotStarted);
    // The fraction is dropped and not rounded: ...999.7 becomes ...999.
    EXPECT_EQ(snapshot.timestamp_ms, 1765800000999);
}

// Peers may send any number: out-of-range values are clamped into the
// fields (never converted with undefined results) and then judged by the
// range checks.
TEST(KivoTimerSnapshotJson, ClampsNumbersOutOfRange) {
    // Numbers are kept as text and pasted in unquoted, so that a case can use exponents, fractions
    // and values no integer field could hold.
    struct Case {
        const char* left;
        const char* stamp;
        uint32_t expected_left;
        int64_t expected_stamp;
        bool valid;
    };
    // 4294967296 is one more than a uint32_t holds, so it becomes 4294967295, which is above the
    // limit of 86400000 ms (24 hours) and invalid. -1 becomes 0, which is valid. 86400001 fits its
    // field unchanged and fails on the range alone. The stamp has no range check, so even its
    // clamped extremes are valid.
    const Case cases[] = {
        {"1e12", "1", UINT32_MAX, 1, false},
        {"4294967296", "1", UINT32_MAX, 1, false},
        {"-1", "1", 0, 1, true},  // no time left: a timer about to end
        {"1e400", "1", UINT32_MAX, 1, false},
        {"60999.9", "-1e30", 60999, INT64_MIN, true},
        {"86400000", "1e30", 86400000, INT64_MAX, true},
        {"86400001", "2", 86400001, 2, false},
    };
    for(const Case& c : cases) {
        std::string text = std::string(R"({"snapshot":{"type":"SIMPLE","card_id":")") + kNil +
                           R"(","is_paused":false,"time_left_ms":)" + c.left + R"(},"snapshot_timestamp_ms":)" +
                           c.stamp + "}";
        KivoTimerSnapshot snapshot{};
        // Reading succeeds for every row, even those that are not valid. A caller therefore has to
        // run the range check as well before it uses the snapshot.
        ASSERT_TRUE(kivo_timer_snapshot_deserialize(&snapshot, text.c_str())) << text;
        EXPECT_EQ(snapshot.simple.time_left_ms, c.expected_left) << c.left;
        EXPECT_EQ(snapshot.timestamp_ms, c.expected_stamp) << c.stamp;
        EXPECT_EQ(kivo_timer_snapshot_is_valid(&snapshot), c.valid) << c.left;
    }
}

TEST(KivoTimerSnapshotValidity, IntervalRanges) {
    // The change is a plain function pointer, so its lambdas cannot capture anything. Each one
    // alters a single aspect of an otherwise valid snapshot.
    struct Case {
        const char* name;
        void (*change)(KivoTimerSnapshotInterval&);
        bool valid;
    };
    // The index limit follows from the largest cycle count: 35 work intervals with 34 rests
    // between them make 69, so 68 is the last index. It is not tied to the snapshot's own count:
    // four cycles have indexes 0 to 6, yet 20 is accepted. Work may last up to 28800000 ms, which
    // is 8 hours, and a rest needs at least 5 minutes.
    const Case cases[] = {
        {"example", [](KivoTimerSnapshotInterval&) {}, true},
        {"1 cycle", [](KivoTimerSnapshotInterval& s) { s.settings.cycles_count = 1; }, false},
        {"2 cycles", [](KivoTimerSnapshotInterval& s) { s.settings.cycles_count = 2; }, true},
        {"35 cycles", [](KivoTimerSnapshotInterval& s) { s.settings.cycles_count = 35; }, true},
        {"36 cycles", [](KivoTimerSnapshotInterval& s) { s.settings.cycles_count = 36; }, false},
        {"rest 299999", [](KivoTimerSnapshotInterval& s) { s.settings.rest_time_ms = 299999; }, false},
        {"work 28800000", [](KivoTimerSnapshotInterval& s) { s.settings.work_time_ms = 28800000; }, true},
        {"work 28800001", [](KivoTimerSnapshotInterval& s) { s.settings.work_time_ms = 28800001; }, false},
        {"index 68", [](KivoTimerSnapshotInterval& s) { s.state.index = 68; }, true},
        {"index 69", [](KivoTimerSnapshotInterval& s) { s.state.index = 69; }, false},
        {"index beyond the cycles", [](KivoTimerSnapshotInterval& s) { s.state.index = 20; }, true},
        {"left above total", [](KivoTimerSnapshotInterval& s) { s.state.time_left_ms = 1500001; }, false},
        {"left above 8 h",
         [](KivoTimerSnapshotInterval& s) {
             // The total is raised along with the time left. Otherwise the rule that the time left
             // may not exceed the total would refuse the snapshot first, and the 8 hour limit
             // would go untested.
             s.state.time_total_ms = 40000000;
             s.state.time_left_ms = 28800001;
         },
         false},
        {"total above 8 h", [](KivoTimerSnapshotInterval& s) { s.state.time_total_ms = 40000000; }, true},
        // Intervals of no length or under a second are a peer's to send; what
        // shows their progress copes with them.
        {"no time at all",
         [](KivoTimerSnapshotInterval& s) {
             // Zero left of zero total still meets the rule that the time left may not exceed the
             // total. Code that divides by the total has to expect this.
             s.state.time_total_ms = 0;
             s.state.time_left_ms = 0;
         },
         true},
        {"under one whole second",
         [](KivoTimerSnapshotInterval& s) {
             s.state.time_total_ms = 1500;
             s.state.time_left_ms = 600;
         },
         true},
        {"one second elapsed, none left",
         [](KivoTimerSnapshotInterval& s) {
             s.state.time_total_ms = 1000;
             s.state.time_left_ms = 0;
         },
         true},
        {"bad card id", [](KivoTimerSnapshotInterval& s) { s.common.card_id[8] = '0'; }, false},
    };
    for(const Case& c : cases) {
        // A fresh copy for each case, so changes do not add up. The bad card id case puts a digit
        // at position 8, where the first dash belongs.
        KivoTimerSnapshot snapshot = interval_example();
        c.change(snapshot.interval);
        EXPECT_EQ(kivo_timer_snapshot_is_valid(&snapshot), c.valid) << c.name;
    }
}

TEST(KivoTimerSnapshotValidity, OtherTypes) {
    // Zeroed apart from the type, so the card id is empty. It passes because the id is not checked
    // for this type.
    KivoTimerSnapshot not_started{};
    not_started.type = KivoTimerSnapshotTypeNotStarted;
    EXPECT_TRUE(kivo_timer_snapshot_is_valid(&not_started));

    KivoTimerSnapshot infinite{};
    infinite.type = KivoTimerSnapshotTypeInfinite;
    set_card(infinite.infinite.common, kNil, false);
    EXPECT_TRUE(kivo_timer_snapshot_is_valid(&infinite));
    // One character that is not a hex digit is enough to refuse an id that was accepted just
    // before.
    infinite.infinite.common.card_id[0] = 'x';
    EXPECT_FALSE(kivo_timer_snapshot_is_valid(&infinite));

    // The upper limit is inclusive: 86400000 ms, exactly 24 hours, passes and one millisecond more
    // does not. There is no lower limit.
    struct Case {
        uint32_t left_ms;
        bool valid;
    };
    // Under a second left, none at all included, is a timer about to end.
    for(Case c : {Case{86400000, true}, Case{86400001, false}, Case{1000, true}, Case{999, true}, Case{0, true}}) {
        KivoTimerSnapshot simple = simple_example(c.left_ms);
        EXPECT_EQ(kivo_timer_snapshot_is_valid(&simple), c.valid) << c.left_ms;
    }

    KivoTimerSnapshot unknown = simple_example(1000);
    // The Max value is the bound of the enum and not a type of its own. The rest of the record is
    // valid, so the type alone gets it refused.
    unknown.type = KivoTimerSnapshotTypeMax;
    EXPECT_FALSE(kivo_timer_snapshot_is_valid(&unknown));
}

TEST(KivoTimerSnapshotValidity, CardIdLayout) {
    // Only the layout is judged: length, dash positions, and hex digits of either case. In the
    // early dash case the length is still 36, so counting characters would not be enough.
    struct Case {
        const char* card_id;
        bool valid;
    };
    // clang-format off
    const Case cases[] = {
        {"00000000-0000-0000-0000-000000000000", true},
        {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", true},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
        {"3F2504E-04F89-11D3-9A0C-0305E82C3301", false},  // first dash one place early
        {"3F2504E0-4F89-11D3-9A0C-0305E82C330", false},  // 35 characters
        {"3F2504E0-4F89-11D3-9A0C-0305E82C33011", false},  // 37 characters
        {"3G2504E0-4F89-11D3-9A0C-0305E82C3301", false},
        {"3F2504E0-4F89-11D3-9A0C+0305E82C3301", false},
        {"", false},
    };
    // clang-format on
    for(const Case& c : cases) EXPECT_EQ(kivo_timer_snapshot_is_valid_card_id(c.card_id), c.valid) << c.card_id;
    // A null pointer counts as an invalid id and is not read.
    EXPECT_FALSE(kivo_timer_snapshot_is_valid_card_id(nullptr));
}

}  // namespace
