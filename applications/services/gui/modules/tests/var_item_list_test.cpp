// The var-item list: its editors' texts, editing by keys, and values that arrive from settings
// files a user may have edited.
#include "list_test_env.h"
#include "var_item_list.h"

namespace {

// What a row shows: its editor's text and which arrows are greyed out.
struct Shown {
    std::string text;
    bool left_disabled;
    bool right_disabled;
    // Lets EXPECT_EQ compare text and both arrow states in one go.
    bool operator==(const Shown&) const = default;
};
// Makes a failed comparison readable: {"0 %", true, false} prints as "0 %" in quotes followed by
// <off.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << '"' << s.text << '"' << (s.left_disabled ? " <off" : "") << (s.right_disabled ? " >off" : "");
}

// These helpers rely on the row's child order: 0 is the cursor, 1 the name label, 2 the editor.
// Inside the editor, 0 is the left arrow, 1 the value text and 2 the right arrow. A change to that
// order in the list breaks them all.
lv_obj_t* row_of(VarItem* item) { return reinterpret_cast<lv_obj_t*>(item); }
lv_obj_t* cursor_of(VarItem* item) { return lv_obj_get_child(row_of(item), 0); }
lv_obj_t* editor_of(VarItem* item) { return lv_obj_get_child(row_of(item), 2); }
Shown shown(VarItem* item) {
    lv_obj_t* e = editor_of(item);
    return {text_of(lv_obj_get_child(e, 1)), lv_obj_has_state(lv_obj_get_child(e, 0), LV_STATE_DISABLED),
            lv_obj_has_state(lv_obj_get_child(e, 2), LV_STATE_DISABLED)};
}

// One call of the change callback. Keeping the item tells apart rows that share the callback.
struct Change {
    VarItem* item;
    int32_t value;
    std::string text;  // what the row showed when the callback ran
    bool operator==(const Change&) const = default;
};
// Shared by the tests that record changes and not reset by the fixture, so each of them clears it
// first. Its address is also the context that the callback expects back.
std::vector<Change> g_changes;
// Reads the row during the call, which exposes the order of updates: the value is already the new
// one while the text is still the old one.
void record(VarItem* item, void* context) {
    EXPECT_EQ(context, &g_changes);
    g_changes.push_back({item, var_item_get_value(item), shown(item).text});
}

// A plain selector's value is the index into this array, 0 to 2.
const char* kLevels[] = {"Low", "Mid", "High"};
// A key-value selector also holds an index as its value, so 1 shows "Medium". The numbers 5, 15
// and 30 matter only to var_item_set_value_key_value, which looks up the row for them.
const VarItemKeyValue kMinutes[] = {{"Short", 5}, {"Medium", 15}, {"Long", 30}};

TEST_F(ListTest, EditorsShowTheirValueInTheirTypesForm) {
    VarItemList* list = var_item_list_alloc(back_root());
    // The numbers are minimum, maximum and step. The unit, when there is one, follows the value
    // after a space; a null unit adds nothing.
    VarItem* spin = var_item_list_add_spinbox(list, "Volume", "%", 0, 100, 10, nullptr, nullptr);
    VarItem* plain = var_item_list_add_spinbox(list, "Count", nullptr, -5, 5, 1, nullptr, nullptr);
    // Times are in minutes. Under an hour they read "45 m", full hours read "2 h", and the rest is
    // hours and minutes, so 165 gives "2:45".
    VarItem* time = var_item_list_add_timebox(list, "Focus", 0, 180, 15, nullptr, nullptr);
    VarItem* sel = var_item_list_add_selector(list, "Level", "dB", kLevels, 3, nullptr, nullptr);
    VarItem* kv = var_item_list_add_selector_key_value(list, "Break", nullptr, kMinutes, 3, nullptr, nullptr);
    VarItem* sw = var_item_list_add_switch(list, "Beep", nullptr, nullptr);
    struct Case {
        VarItem* item;
        uint32_t flags;
        int32_t value;
        Shown expected;
    };
    // The infinity sign replaces the text only at the end its flag names: with VarItemFlagMaxIsInf
    // 100 shows it and 90 does not. An arrow is greyed out where its direction has no further
    // value.
    const Case cases[] = {
        {spin, 0, 0, {"0 %", true, false}},
        {spin, 0, 40, {"40 %", false, false}},
        {spin, 0, 100, {"100 %", false, true}},
        {spin, VarItemFlagMaxIsInf, 100, {"∞", false, true}},
        {spin, VarItemFlagMaxIsInf, 90, {"90 %", false, false}},
        {spin, VarItemFlagMinIsInf, 0, {"∞", true, false}},
        {spin, VarItemFlagMinIsInf, 100, {"100 %", false, true}},
        {plain, 0, -5, {"-5", true, false}},
        {plain, 0, 3, {"3", false, false}},
        {time, 0, 90, {"1:30", false, false}},
        {time, 0, 120, {"2 h", false, false}},
        {time, 0, 45, {"45 m", false, false}},
        {time, 0, 0, {"0 m", true, false}},
        {time, 0, 165, {"2:45", false, false}},
        {time, VarItemFlagMaxIsInf, 180, {"∞", false, true}},
        {sel, 0, 0, {"Low dB", true, false}},
        {sel, 0, 2, {"High dB", false, true}},
        {kv, 0, 1, {"Medium", false, false}},
        {sw, 0, 0, {"Off", true, false}},
        {sw, 0, 1, {"On", false, true}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << text_of(lv_obj_get_child(row_of(c.item), 1)) << " " << c.value << " flags "
                                        << c.flags);
        // Rows are reused between cases, so the flags are written every time, including 0 to clear
        // the last ones. The plain and the infinite 100 follow each other, so the text must change
        // although the value does not.
        var_item_set_flags(c.item, c.flags);
        var_item_set_value(c.item, c.value);
        EXPECT_EQ(var_item_get_value(c.item), c.value);
        EXPECT_EQ(shown(c.item), c.expected);
    }
}

TEST_F(ListTest, NewEditorsStartAtTheirMinimumWithTheirDisplaysArrows) {
    VarItemList* back_list = var_item_list_alloc(back_root());
    VarItemList* front_list = var_item_list_alloc(front_root());
    VarItem* b = var_item_list_add_spinbox(back_list, "Gap", nullptr, 3, 9, 3, nullptr, nullptr);
    VarItem* f = var_item_list_add_timebox(front_list, "Gap", 60, 120, 30, nullptr, nullptr);
    // No value was set: the editor takes its minimum, 3 here and 60 minutes for the timebox, and
    // its left arrow is already disabled.
    EXPECT_EQ(var_item_get_value(b), 3);
    EXPECT_EQ(shown(b), (Shown{"3", true, false}));
    EXPECT_EQ(shown(f), (Shown{"1 h", true, false}));
    // The arrow characters depend on the display the list is on, plain "<" and ">" on the back and
    // small triangles on the front.
    EXPECT_EQ(text_of(lv_obj_get_child(editor_of(b), 0)), "<");
    EXPECT_EQ(text_of(lv_obj_get_child(editor_of(b), 2)), ">");
    EXPECT_EQ(text_of(lv_obj_get_child(editor_of(f), 0)), "◃");
    EXPECT_EQ(text_of(lv_obj_get_child(editor_of(f), 2)), "▹");
    EXPECT_EQ(text_of(cursor_of(b)), "▹");
    EXPECT_STREQ(lv_obj_get_class(editor_of(b))->name, "var-item-editor");
    EXPECT_STREQ(lv_obj_get_class(lv_obj_get_child(editor_of(b), 0))->name, "var-item-arrow");
    EXPECT_STREQ(lv_obj_get_class(cursor_of(b))->name, "var-item-cursor");
}

TEST_F(ListTest, KeysMoveTheFocusUntilOkStartsEditingThenStepTheValue) {
    g_changes.clear();
    VarItemList* list = var_item_list_alloc(back_root());
    Widget* w = var_item_list_get_base(list);
    VarItem* volume = var_item_list_add_spinbox(list, "Volume", nullptr, 0, 20, 10, record, &g_changes);
    VarItem* beep = var_item_list_add_switch(list, "Beep", record, &g_changes);

    // The first row has the focus without a key press, and its cursor carries the same state.
    EXPECT_TRUE(lv_obj_has_state(row_of(volume), LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(cursor_of(volume), LV_STATE_FOCUSED));
    EXPECT_FALSE(press(w, InputKeyBack)) << "Back outside an edit is the application's";
    // Right and Left are not consumed outside an edit, so the application can use them.
    EXPECT_FALSE(press(w, InputKeyRight));
    EXPECT_FALSE(press(w, InputKeyLeft));
    // Up moves towards the rows added later and Down towards the first. At the last row Up is
    // still consumed, though nothing moves.
    EXPECT_TRUE(press(w, InputKeyUp));
    EXPECT_TRUE(lv_obj_has_state(row_of(beep), LV_STATE_FOCUSED));
    EXPECT_TRUE(press(w, InputKeyUp)) << "the last row keeps the focus";
    EXPECT_TRUE(press(w, InputKeyDown));
    EXPECT_TRUE(lv_obj_has_state(row_of(volume), LV_STATE_FOCUSED));
    EXPECT_TRUE(g_changes.empty());

    // Ok turns the focus into an edit: the row and cursor lose the focused state, and the editor
    // and cursor gain the edited one.
    EXPECT_TRUE(press(w, InputKeyOk));
    EXPECT_TRUE(lv_obj_has_state(editor_of(volume), LV_STATE_EDITED));
    EXPECT_FALSE(lv_obj_has_state(row_of(volume), LV_STATE_FOCUSED));
    EXPECT_FALSE(lv_obj_has_state(cursor_of(volume), LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(cursor_of(volume), LV_STATE_EDITED));

    // From 0 with step 10, Down has nowhere to go, two Ups give 10 and 20, and the third stops at
    // the maximum. The presses at the limits are consumed but do not call the callback, so just
    // two changes are recorded.
    EXPECT_TRUE(press(w, InputKeyDown)) << "at the minimum";
    EXPECT_TRUE(press(w, InputKeyUp));
    EXPECT_TRUE(press(w, InputKeyUp));
    EXPECT_TRUE(press(w, InputKeyUp)) << "at the maximum";
    // A long press does not step the value and is left to others.
    EXPECT_FALSE(press(w, InputKeyUp, InputTypeLong));
    // The callback sees the new value before the row shows it.
    EXPECT_EQ(g_changes, (std::vector<Change>{{volume, 10, "0"}, {volume, 20, "10"}}));
    EXPECT_EQ(shown(volume), (Shown{"20", false, true}));
    EXPECT_FALSE(lv_obj_has_state(row_of(beep), LV_STATE_FOCUSED)) << "editing moves no focus";

    // Start does the same as Ok here, and the focused state returns to the row that was edited.
    EXPECT_TRUE(press(w, InputKeyStart));
    EXPECT_FALSE(lv_obj_has_state(editor_of(volume), LV_STATE_EDITED));
    EXPECT_FALSE(lv_obj_has_state(cursor_of(volume), LV_STATE_EDITED));
    EXPECT_TRUE(lv_obj_has_state(row_of(volume), LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(cursor_of(volume), LV_STATE_FOCUSED));
    EXPECT_EQ(g_changes.size(), 2u) << "Ok and Start end an edit without a call";

    g_changes.clear();
    // Up focuses the Beep row, Start opens its edit and the next Up switches it on. Back then
    // closes the edit with one more call, whose text is already "On" because the row was updated
    // after the first call.
    EXPECT_TRUE(press(w, InputKeyUp));
    EXPECT_TRUE(press(w, InputKeyStart));
    EXPECT_TRUE(press(w, InputKeyUp));
    EXPECT_TRUE(press(w, InputKeyBack)) << "Back ends the edit";
    EXPECT_FALSE(lv_obj_has_state(editor_of(beep), LV_STATE_EDITED));
    EXPECT_TRUE(lv_obj_has_state(row_of(beep), LV_STATE_FOCUSED));
    EXPECT_EQ(g_changes, (std::vector<Change>{{beep, 1, "Off"}, {beep, 1, "On"}})) << "and reports the value once";
    // With the edit closed, Back is again not consumed and reports nothing more.
    EXPECT_FALSE(press(w, InputKeyBack));
    EXPECT_EQ(g_changes.size(), 2u);
}

TEST_F(ListTest, ValuesSetByTheApplicationCallNothing) {
    g_changes.clear();
    VarItemList* list = var_item_list_alloc(front_root());
    VarItem* item = var_item_list_add_spinbox(list, "Volume", nullptr, 0, 100, 5, record, &g_changes);
    // The callback is for changes made by keys. Setting a value from code, whether new or
    // repeated, updates the row and stays silent, so an application can load its settings without
    // its own callback running.
    var_item_set_value(item, 35);
    var_item_set_value(item, 35);
    var_item_set_value_key_value(
        var_item_list_add_selector_key_value(list, "Break", nullptr, kMinutes, 3, record, &g_changes), kMinutes, 30);
    EXPECT_TRUE(g_changes.empty());
    EXPECT_EQ(shown(item).text, "35");
    EXPECT_TRUE(press(var_item_list_get_base(var_item_list_alloc(front_root())), InputKeyOk))
        << "Ok on a list without rows is consumed and edits nothing";
}

// Settings files are the user's to rewrite: what they hold is shown as the nearest value the
// row can take instead of halting the device.
TEST_F(ListTest, ValuesOutsideTheRangeOrBetweenStepsShowTheNearestValidOne) {
    VarItemList* list = var_item_list_alloc(back_root());
    // The steps count from the minimum, so the valid values are 3, 8, 13, 18 and 23. 10 is two
    // from 8 and three from 13 and becomes 8, while 11 becomes 13.
    VarItem* by5 = var_item_list_add_spinbox(list, "By 5", nullptr, 3, 23, 5, nullptr, nullptr);
    // Minimum and maximum are equal and the step is 0, so the nearest value has to be found
    // without dividing by the step.
    VarItem* one = var_item_list_add_spinbox(list, "One", nullptr, 7, 7, 0, nullptr, nullptr);
    // Step -1 stands for no grid: each whole number from -4 to 9 is kept as it is, and only the
    // range limits it.
    VarItem* free = var_item_list_add_spinbox(list, "Free", nullptr, -4, 9, -1, nullptr, nullptr);
    VarItem* sel = var_item_list_add_selector(list, "Level", nullptr, kLevels, 3, nullptr, nullptr);
    struct Case {
        VarItem* item;
        int32_t set;
        int32_t shown;
    };
    // clang-format off
    const Case cases[] = {
        {by5, 13, 13},        {by5, 8, 8},   {by5, 10, 8},  {by5, 11, 13},         {by5, 24, 23},
        {by5, 1000, 23},      {by5, -7, 3},  {by5, INT32_MIN, 3}, {by5, INT32_MAX, 23},
        {one, 7, 7},          {one, 0, 7},   {one, 99, 7},
        {free, 5, 5},         {free, -4, -4}, {free, 10, 9}, {free, -5, -4},
        {sel, 2, 2},          {sel, 3, 2},   {sel, -1, 0},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << text_of(lv_obj_get_child(row_of(c.item), 1)) << " set " << c.set);
        var_item_set_value(c.item, c.set);
        // The corrected value is what the getter returns, not the number that was passed in.
        EXPECT_EQ(var_item_get_value(c.item), c.shown);
    }
    EXPECT_EQ(shown(sel).text, "Low");

    VarItem* kv = var_item_list_add_selector_key_value(list, "Break", nullptr, kMinutes, 3, nullptr, nullptr);
    // The nearest of 5, 15 and 30 wins: 26 is four from 30 and eleven from 15, so "Long". 10 is
    // equally far from 5 and 15, and the earlier entry is taken.
    const std::pair<int32_t, std::string> kv_cases[] = {{15, "Medium"},      {30, "Long"}, {5, "Short"},
                                                        {16, "Medium"},      {26, "Long"}, {0, "Short"},
                                                        {INT32_MAX, "Long"}, {10, "Short"}};
    for(const auto& [value, text] : kv_cases) {
        var_item_set_value_key_value(kv, kMinutes, value);
        EXPECT_EQ(shown(kv).text, text) << value;
    }
}

// A step of 0 fits a one-value range; the free step -1 takes any value of its range and moves by 1.
TEST_F(ListTest, OneValueRangesAndTheFreeStepEdit) {
    g_changes.clear();
    VarItemList* list = var_item_list_alloc(back_root());
    Widget* w = var_item_list_get_base(list);
    VarItem* one = var_item_list_add_spinbox(list, "One", nullptr, 7, 7, 0, record, &g_changes);
    VarItem* free = var_item_list_add_timebox(list, "Free", 58, 61, -1, record, &g_changes);
    // Its only value is both minimum and maximum, so both arrows are off. The edit below still
    // opens and closes, but Up and Down change nothing and call nothing.
    EXPECT_EQ(shown(one), (Shown{"7", true, true}));
    press(w, InputKeyOk);
    press(w, InputKeyUp);
    press(w, InputKeyDown);
    press(w, InputKeyOk);
    EXPECT_TRUE(g_changes.empty());
    press(w, InputKeyUp);
    press(w, InputKeyOk);
    // One press more than the range 58 to 61 allows: three steps are recorded and the fourth is
    // stopped at 61. The recorded texts are each one step behind, which also shows the form change
    // from "59 m" to "1 h".
    for(int i = 0; i < 4; i++) press(w, InputKeyUp);
    EXPECT_EQ(g_changes, (std::vector<Change>{{free, 59, "58 m"}, {free, 60, "59 m"}, {free, 61, "1 h"}}));
    EXPECT_EQ(shown(free), (Shown{"1:01", false, true}));
    press(w, InputKeyDown);
    EXPECT_EQ(var_item_get_value(free), 60);
}

}  // namespace
