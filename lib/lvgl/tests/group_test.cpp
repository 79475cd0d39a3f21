// Focus groups: first added gets focus, moves in add order, nothing at the ends without wrap,
// the event order of a focus change, deletion of the focused object.
#include "lv_test_env.h"

namespace {

// Drives focus through a group of up to three plain objects and checks which member the group
// reports as well as which focus events arrive, and in what order. The event callback appends a
// line to this shared trace, so a test clears it right before the step it wants to observe, or
// earlier events would join the comparison. A line gets a suffix when the object's FOCUSED state
// disagrees with the event, so comparing strings checks state and order together.
std::vector<std::string> trace;

class GroupTest : public LvTest {
protected:
    void SetUp() override {
        LvTest::SetUp();
        trace.clear();
        grp = lv_group_create();
        // The moves are expected to stop at the ends; the wrap test switches this back on.
        lv_group_set_wrap(grp, false);
        for (int i = 0; i < 3; i++) {
            lv_obj_t* o = lv_obj_create(lv_screen_active());
            names[o] = "r" + std::to_string(i);
            // Registered before the object joins a group, so the focus event sent by the first add
            // is recorded too. The static callback reaches the names through `this`.
            lv_obj_add_event_cb(o, record, LV_EVENT_ALL, this);
            objs.push_back(o);
        }
    }
    static void record(lv_event_t* e) {
        auto* self = static_cast<GroupTest*>(lv_event_get_user_data(e));
        lv_obj_t* o = lv_event_get_current_target_obj(e);
        lv_event_code_t code = lv_event_get_code(e);
        // The state has to be set before FOCUSED is sent and cleared before DEFOCUSED is sent;
        // otherwise the suffix makes the line differ from the expected one.
        if (code == LV_EVENT_FOCUSED)
            trace.push_back(self->names[o] + " focused" + (lv_obj_has_state(o, LV_STATE_FOCUSED) ? "" : " (no state)"));
        if (code == LV_EVENT_DEFOCUSED)
            trace.push_back(self->names[o] + " defocused" + (lv_obj_has_state(o, LV_STATE_FOCUSED) ? " (state kept)" : ""));
    }
    // Returns -1 when nothing has focus and also when the focused object is not one of objs. Only
    // pointers are compared, so entries of deleted objects do no harm here.
    int focused_index() {
        lv_obj_t* f = lv_group_get_focused(grp);
        for (size_t i = 0; i < objs.size(); i++)
            if (objs[i] == f) return int(i);
        return -1;
    }

    lv_group_t* grp = nullptr;
    std::vector<lv_obj_t*> objs;
    std::map<lv_obj_t*, std::string> names;
};

TEST_F(GroupTest, FirstAddedGetsFocusAndMovesStopAtTheEnds) {
    for (lv_obj_t* o : objs) lv_group_add_obj(grp, o);
    EXPECT_EQ(trace, std::vector<std::string>{"r0 focused"});
    EXPECT_EQ(lv_group_get_obj_count(grp), 3u);
    EXPECT_EQ(lv_group_get_obj_by_index(grp, 2), objs[2]);

    // The rows build on each other: each starts from the focus the row before left, so the index
    // goes 0, 0, 1, 2, 2, 1.
    struct {
        bool next;
        int focused;
        std::vector<std::string> events;
    } moves[] = {
        {false, 0, {}},  // prev at the start: nothing changes, nothing is sent
        {true, 1, {"r0 defocused", "r1 focused"}},
        {true, 2, {"r1 defocused", "r2 focused"}},
        {true, 2, {}},  // next at the end
        {false, 1, {"r2 defocused", "r1 focused"}},
    };
    for (const auto& m : moves) {
        trace.clear();
        if (m.next) {
            lv_group_focus_next(grp);
        } else {
            lv_group_focus_prev(grp);
        }
        EXPECT_EQ(focused_index(), m.focused);
        EXPECT_EQ(trace, m.events);
        for (size_t i = 0; i < objs.size(); i++) EXPECT_EQ(lv_obj_has_state(objs[i], LV_STATE_FOCUSED), int(i) == m.focused);
    }
    trace.clear();
    // No group is passed: the object's own group is used, and focus jumps from r1 to r0 without
    // touching r2.
    lv_group_focus_obj(objs[0]);
    EXPECT_EQ(trace, (std::vector<std::string>{"r1 defocused", "r0 focused"}));
}

TEST_F(GroupTest, WrapOnGoesRoundTheEnds) {
    lv_group_set_wrap(grp, true);
    for (lv_obj_t* o : objs) lv_group_add_obj(grp, o);
    lv_group_focus_prev(grp);
    EXPECT_EQ(focused_index(), 2);
    lv_group_focus_next(grp);
    EXPECT_EQ(focused_index(), 0);
}

TEST_F(GroupTest, DeletingTheFocusedObjectFocusesTheNextOrNone) {
    for (lv_obj_t* o : objs) lv_group_add_obj(grp, o);
    lv_group_focus_next(grp);
    trace.clear();
    // From here on objs[1] dangles and may not be passed to the library.
    lv_obj_delete(objs[1]);
    EXPECT_EQ(lv_group_get_focused(grp), objs[2]);
    EXPECT_EQ(trace, std::vector<std::string>{"r2 focused"});  // the deleted object gets no event
    EXPECT_EQ(lv_group_get_obj_count(grp), 2u);
    lv_obj_delete(objs[2]);  // the last one: nothing after it
    EXPECT_EQ(lv_group_get_focused(grp), nullptr);
    // r0 is still a member, but focus does not fall back to it.
    EXPECT_FALSE(lv_obj_has_state(objs[0], LV_STATE_FOCUSED));
    lv_group_focus_next(grp);  // from none, the first
    EXPECT_EQ(lv_group_get_focused(grp), objs[0]);
}

TEST_F(GroupTest, RemovingAndDeletingTheGroupDefocus) {
    for (lv_obj_t* o : objs) lv_group_add_obj(grp, o);
    trace.clear();
    // Unlike a deleted object, a removed one lives on, so it gets its defocused event before the
    // next is focused.
    lv_group_remove_obj(objs[0]);
    EXPECT_EQ(trace, (std::vector<std::string>{"r0 defocused", "r1 focused"}));
    EXPECT_EQ(lv_obj_get_group(objs[0]), nullptr);
    trace.clear();
    lv_group_delete(grp);
    EXPECT_EQ(trace, std::vector<std::string>{"r1 defocused"});
    for (lv_obj_t* o : objs) EXPECT_EQ(lv_obj_get_group(o), nullptr);
    lv_obj_delete(objs[1]);  // no group to update any more
}

TEST_F(GroupTest, MovingAnObjectToAnotherGroupLeavesTheFirst) {
    lv_group_t* other = lv_group_create();
    lv_group_add_obj(grp, objs[0]);
    lv_group_add_obj(grp, objs[1]);
    // An object has one group at a time: joining the second takes it out of the first, whose focus
    // passes on to objs[1].
    lv_group_add_obj(other, objs[0]);
    EXPECT_EQ(lv_group_get_focused(grp), objs[1]);
    EXPECT_EQ(lv_group_get_focused(other), objs[0]);
    EXPECT_EQ(lv_group_get_obj_count(grp), 1u);
}

// LVGL 9 skips a member that is not visible in its tree: its own HIDDEN flag or an ancestor's.
TEST_F(GroupTest, MovesSkipMembersHiddenThemselvesOrByAnAncestor) {
    lv_obj_t* box = lv_obj_create(lv_screen_active());
    lv_obj_t* inside = lv_obj_create(box);
    names[inside] = "inside";
    lv_group_add_obj(grp, objs[0]);
    lv_group_add_obj(grp, inside);
    lv_group_add_obj(grp, objs[1]);
    lv_group_add_obj(grp, objs[2]);
    lv_obj_add_flag(box, LV_OBJ_FLAG_HIDDEN);
    lv_obj_add_flag(objs[1], LV_OBJ_FLAG_HIDDEN);
    lv_group_focus_next(grp);
    EXPECT_EQ(focused_index(), 2);
    lv_group_focus_prev(grp);
    EXPECT_EQ(focused_index(), 0);
    lv_obj_remove_flag(box, LV_OBJ_FLAG_HIDDEN);
    lv_group_focus_next(grp);
    // Compared directly, as focused_index() would give -1 for an object outside objs.
    EXPECT_EQ(lv_group_get_focused(grp), inside);
}

}  // namespace
