// Objects: class chain and creation order, the tree, events and their bubbling, deletion.
#include "lv_test_env.h"

namespace {

// Checks the object core by recording what the library calls and in which order. Two test classes,
// a leaf on top of a base, have constructors, destructors and event handlers that append a word to
// one shared list; theme, user and animation callbacks append to the same list. A test sets up its
// objects, clears the list where the setup has written to it, triggers one action and compares the
// whole list, so a missing, extra or misplaced call fails. The log test at the end stands apart,
// with its own list and no fixture.
std::vector<std::string> trace;

void base_ctor(const lv_obj_class_t*, lv_obj_t*) { trace.push_back("base ctor"); }
void base_dtor(const lv_obj_class_t*, lv_obj_t*) { trace.push_back("base dtor"); }
// Passes the event to the parent class first and goes on only if that returns LV_RESULT_OK; with
// another result the object may be gone and the event must be left alone. DELETE is recorded here
// only, so a leaf object also shows it as "base DELETE".
void base_event(const lv_obj_class_t* c, lv_event_t* e) {
    if (lv_obj_event_base(c, e) != LV_RESULT_OK) return;
    if (lv_event_get_code(e) == LV_EVENT_DELETE) trace.push_back("base DELETE");
    if (lv_event_get_code(e) == LV_EVENT_VALUE_CHANGED) trace.push_back("base event");
}
void leaf_ctor(const lv_obj_class_t*, lv_obj_t*) { trace.push_back("leaf ctor"); }
void leaf_dtor(const lv_obj_class_t*, lv_obj_t*) { trace.push_back("leaf dtor"); }
// Records before it passes the event on, which puts "leaf event" ahead of "base event". Without
// the call to lv_obj_event_base the base class would not see the event at all.
void leaf_event(const lv_obj_class_t* c, lv_event_t* e) {
    if (lv_event_get_code(e) == LV_EVENT_VALUE_CHANGED) trace.push_back("leaf event");
    lv_obj_event_base(c, e);
}

// The object header comes first so that a pointer to it is also a pointer to the Widget. The extra
// array makes the instance larger than a plain object, which gives the test memory to check for
// zeros.
struct Widget {
    lv_obj_t obj;  // first member
    int extra[8];
};

// Asks for the full width and height of the parent by default, and for room for a whole Widget per
// instance.
const lv_obj_class_t base_class = {&lv_obj_class, base_ctor, base_dtor, base_event,     "base", LV_PCT(100),
                                   LV_PCT(100),   0,         0,         sizeof(Widget), 0};
// Sets neither size defaults nor an instance size; the zeros leave those to base_class, so a leaf
// in a 40x20 parent becomes 40x20 too.
const lv_obj_class_t leaf_class = {&base_class, leaf_ctor, leaf_dtor, leaf_event, "leaf", 0, 0, 0, 0, 0, 0};

// Skips objects without a parent, so a screen adds no entry to the list.
void record_apply(lv_theme_t*, lv_obj_t* obj) {
    if (lv_obj_get_parent(obj)) trace.push_back("theme");
}

class ObjectTest : public LvTest {
protected:
    // The library has to be started first. The list is global and outlives a test, so entries of
    // an earlier one must go before this one compares it.
    void SetUp() override {
        LvTest::SetUp();
        trace.clear();
    }
    // Creation takes two steps: the first allocates the object and links it to its parent, the
    // second applies the theme, runs the constructors and tells the parent. An object must not be
    // used between them.
    lv_obj_t* make(const lv_obj_class_t* c, lv_obj_t* parent) {
        lv_obj_t* o = lv_obj_class_create_obj(c, parent);
        lv_obj_class_init_obj(o);
        return o;
    }
};

TEST_F(ObjectTest, InitAppliesTheThemeThenConstructorsBaseFirstThenTellsTheParent) {
    lv_theme_t th{};
    th.apply_cb = record_apply;
    lv_display_set_theme(back, &th);
    lv_obj_t* parent = lv_obj_create(lv_display_get_screen_active(back));
    // Creating the parent has already recorded a "theme" entry of its own; the comparison below is
    // to start with the first child.
    trace.clear();
    lv_obj_add_event_cb(
        parent,
        [](lv_event_t* e) {
            auto* child = static_cast<lv_obj_t*>(lv_event_get_param(e));
            trace.push_back(std::string("CHILD_CREATED index ") + std::to_string(lv_obj_get_index(child)));
        },
        LV_EVENT_CHILD_CREATED, nullptr);
    // The parent hears of the child only after both constructors have run, and by then the child
    // can already be asked for its index.
    lv_obj_t* first = make(&leaf_class, parent);
    EXPECT_EQ(trace, (std::vector<std::string>{"theme", "base ctor", "leaf ctor", "CHILD_CREATED index 0"}));

    // The record is the class's (inherited) instance size, zero-filled; the size defaults come
    // from the nearest class that sets them.
    auto* w = reinterpret_cast<Widget*>(first);
    for (int v : w->extra) EXPECT_EQ(v, 0);
    lv_obj_set_size(parent, 40, 20);
    // Percent sizes are resolved by the layout, so the new parent size reaches the child only
    // after this call.
    lv_obj_update_layout(first);
    EXPECT_EQ(lv_obj_get_width(first), 40);
    EXPECT_EQ(lv_obj_get_height(first), 20);
    EXPECT_TRUE(lv_obj_has_class(first, &base_class));
    EXPECT_TRUE(lv_obj_has_class(first, &lv_obj_class));
    // lv_obj_has_class follows the chain of base classes, while lv_obj_check_type accepts the
    // exact class alone, so the same question about base_class gets two answers.
    EXPECT_FALSE(lv_obj_check_type(first, &base_class));
    EXPECT_EQ(lv_obj_get_class(first), &leaf_class);
    EXPECT_TRUE(lv_obj_has_flag(first, LV_OBJ_FLAG_SCROLLABLE));  // the base constructor's default
    EXPECT_EQ(lv_obj_get_scrollbar_mode(first), LV_SCROLLBAR_MODE_AUTO);

    lv_obj_t* second = lv_obj_create(parent);
    EXPECT_EQ(lv_obj_get_child(parent, 0), first);
    EXPECT_EQ(lv_obj_get_child(parent, 1), second);
    // Negative indexes count from the end, so -1 is the last child; an index past the end, such as
    // 2 with two children, gives null.
    EXPECT_EQ(lv_obj_get_child(parent, -1), second);
    EXPECT_EQ(lv_obj_get_child(parent, 2), nullptr);
    EXPECT_EQ(lv_obj_get_child_count(parent), 2u);
    EXPECT_EQ(lv_obj_get_index(second), 1);
    EXPECT_EQ(lv_obj_get_parent(second), parent);
    EXPECT_EQ(lv_obj_get_screen(second), lv_display_get_screen_active(back));
    EXPECT_EQ(lv_obj_get_display(second), back);
}

TEST_F(ObjectTest, ClassHandlersRunMostDerivedFirstThenUserCallbacksInOrder) {
    lv_obj_t* o = make(&leaf_class, lv_screen_active());
    // Only the addresses matter. Being static, the tags can be used in the lambda without a
    // capture, which keeps it convertible to a plain callback pointer.
    static int tag_a, tag_b;
    auto cb = [](lv_event_t* e) {
        trace.push_back(lv_event_get_user_data(e) == &tag_a ? "user a" : "user b");
        EXPECT_EQ(lv_event_get_param(e), &tag_b);
    };
    lv_obj_add_event_cb(o, cb, LV_EVENT_VALUE_CHANGED, &tag_a);
    lv_obj_add_event_cb(o, cb, LV_EVENT_ALL, &tag_b);
    lv_obj_add_event_cb(o, cb, LV_EVENT_CLICKED, &tag_a);  // filtered out
    trace.clear();
    EXPECT_EQ(lv_obj_send_event(o, LV_EVENT_VALUE_CHANGED, &tag_b), LV_RESULT_OK);
    EXPECT_EQ(trace, (std::vector<std::string>{"leaf event", "base event", "user a", "user b"}));

    // Removal goes by callback and user data and ignores the event filter: both the VALUE_CHANGED
    // and the CLICKED registration carry tag_a, hence 2. The one with tag_b stays.
    EXPECT_EQ(lv_obj_remove_event_cb_with_user_data(o, cb, &tag_a), 2u);
    trace.clear();
    lv_obj_send_event(o, LV_EVENT_VALUE_CHANGED, &tag_b);
    EXPECT_EQ(trace, (std::vector<std::string>{"leaf event", "base event", "user b"}));
    EXPECT_TRUE(lv_obj_remove_event_cb(o, cb));
    // The line before took the last registration, so there is nothing left to remove.
    EXPECT_FALSE(lv_obj_remove_event_cb(o, cb));
}

TEST_F(ObjectTest, EventsBubbleThroughObjectsThatAskForIt) {
    lv_obj_t* top = lv_obj_create(lv_screen_active());
    lv_obj_t* mid = lv_obj_create(top);
    lv_obj_t* leaf = lv_obj_create(mid);
    lv_obj_add_flag(leaf, LV_OBJ_FLAG_EVENT_BUBBLE);
    auto rec = [](lv_event_t* e) {
        // The user data is the leaf for all three registrations: the target stays the object the
        // event was sent to, while the current target moves up the tree.
        EXPECT_EQ(lv_event_get_target(e), lv_event_get_user_data(e));
        trace.push_back(lv_event_get_current_target_obj(e) == lv_event_get_target_obj(e) ? "target" : "ancestor");
    };
    for (lv_obj_t* o : {top, mid, leaf}) lv_obj_add_event_cb(o, rec, LV_EVENT_VALUE_CHANGED, leaf);
    lv_obj_send_event(leaf, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"target", "ancestor"}));  // mid does not bubble on to top
    trace.clear();
    // The flag on an object decides whether its parent gets the event too. With leaf and mid both
    // set, the event now reaches all three objects.
    lv_obj_add_flag(mid, LV_OBJ_FLAG_EVENT_BUBBLE);
    lv_obj_send_event(leaf, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(trace.size(), 3u);
    trace.clear();
    lv_obj_send_event(leaf, LV_EVENT_DELETE, nullptr);  // a deletion never bubbles
    EXPECT_TRUE(trace.empty());
}

TEST_F(ObjectTest, DeleteSendsDeleteThenDeletesChildrenThenDestructs) {
    lv_obj_t* parent = make(&leaf_class, lv_screen_active());
    lv_obj_t* child = make(&base_class, parent);
    lv_obj_add_event_cb(
        parent, [](lv_event_t*) { trace.push_back("parent DELETE"); }, LV_EVENT_DELETE, nullptr);
    lv_obj_add_event_cb(
        child, [](lv_event_t*) { trace.push_back("child DELETE"); }, LV_EVENT_DELETE, nullptr);
    lv_obj_t* screen = lv_screen_active();
    lv_obj_add_event_cb(
        screen, [](lv_event_t*) { trace.push_back("screen CHILD_DELETED"); }, LV_EVENT_CHILD_DELETED, nullptr);
    // Drops the constructor entries that make() left for the two objects.
    trace.clear();
    lv_obj_delete(parent);
    // The parent's class handler and user callback come first, then the child's, all while both
    // objects still exist. Then the child is destructed, then the parent, leaf before base, in the
    // reverse of construction. The screen hears last, and only about its own child.
    EXPECT_EQ(trace, (std::vector<std::string>{"base DELETE", "parent DELETE", "base DELETE", "child DELETE", "base dtor", "leaf dtor",
                                               "base dtor", "screen CHILD_DELETED"}));
    EXPECT_EQ(lv_obj_get_child_count(screen), 0u);
    // The child was not deleted directly; it went with its parent, so a pointer kept to it is no
    // longer valid.
    EXPECT_FALSE(lv_obj_is_valid(child));
    EXPECT_TRUE(lv_obj_is_valid(screen));
}

// The first callback deletes the object, so the second must not run, and the sender gets
// LV_RESULT_INVALID as the sign that its pointer is dead. Code that sends an event and then uses
// the object has to check for this.
TEST_F(ObjectTest, DeletingFromItsOwnHandlerStopsTheEvent) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    lv_obj_add_event_cb(
        o, [](lv_event_t* e) { lv_obj_delete(lv_event_get_current_target_obj(e)); }, LV_EVENT_VALUE_CHANGED, nullptr);
    lv_obj_add_event_cb(
        o, [](lv_event_t*) { trace.push_back("after"); }, LV_EVENT_VALUE_CHANGED, nullptr);
    EXPECT_EQ(lv_obj_send_event(o, LV_EVENT_VALUE_CHANGED, nullptr), LV_RESULT_INVALID);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(lv_obj_get_child_count(lv_screen_active()), 0u);
}

TEST_F(ObjectTest, DeleteRemovesTheObjectsAnimationsWithTheirDeletedHook) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    lv_obj_t* other = lv_obj_create(lv_screen_active());
    lv_anim_t a;
    lv_anim_init(&a);
    // Writes straight to the object behind var, so an animation that outlived its object would
    // write to freed memory.
    lv_anim_set_exec_cb(&a, [](void* var, int32_t v) { lv_obj_set_x(static_cast<lv_obj_t*>(var), v); });
    lv_anim_set_completed_cb(&a, [](lv_anim_t*) { trace.push_back("completed"); });
    lv_anim_set_deleted_cb(&a, [](lv_anim_t*) { trace.push_back("deleted"); });
    lv_anim_set_var(&a, o);
    lv_anim_start(&a);
    // lv_anim_start copies the descriptor, so it can be given another object and started again;
    // two independent animations now run.
    lv_anim_set_var(&a, other);
    lv_anim_start(&a);
    lv_obj_delete(o);
    // Being cut short calls the deleted hook but not the completed one, and the other object's
    // animation adds nothing.
    EXPECT_EQ(trace, std::vector<std::string>{"deleted"});
    EXPECT_EQ(lv_anim_get(o, nullptr), nullptr);
    EXPECT_NE(lv_anim_get(other, nullptr), nullptr);
    // That is 75 ticks of 8 ms, longer than the default duration set by lv_anim_init, so x stops
    // at the default end value of 100.
    run_for(600);  // the survivor runs on and nothing touches the deleted object
    EXPECT_EQ(lv_obj_get_style_x(other, 0), 100);
}

TEST_F(ObjectTest, StatesAndFlags) {
    lv_obj_t* o = lv_obj_create(lv_screen_active());
    lv_obj_add_state(o, LV_STATE_FOCUSED | LV_STATE_EDITED);
    EXPECT_TRUE(lv_obj_has_state(o, LV_STATE_FOCUSED));
    EXPECT_TRUE(lv_obj_has_state(o, LV_STATE_FOCUSED | LV_STATE_EDITED));
    lv_obj_remove_state(o, LV_STATE_FOCUSED);
    EXPECT_FALSE(lv_obj_has_state(o, LV_STATE_FOCUSED));
    EXPECT_EQ(lv_obj_get_state(o), LV_STATE_EDITED);
    lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(o, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_SNAPPABLE);
    EXPECT_FALSE(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLLABLE));
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_SNAPPABLE));
    // With several bits, lv_obj_has_flag wants them all and lv_obj_has_flag_any is content with
    // one: HIDDEN is set and SCROLLABLE is not, so only the second form is true here.
    EXPECT_TRUE(lv_obj_has_flag_any(o, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_SCROLLABLE));
    lv_obj_set_flag(o, LV_OBJ_FLAG_HIDDEN, false);
    lv_obj_set_flag(o, LV_OBJ_FLAG_SCROLLABLE, true);
    EXPECT_FALSE(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN));
    // SNAPPABLE was not named in the two calls above and must have kept its value.
    EXPECT_TRUE(lv_obj_has_flag(o, LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SNAPPABLE));
    int data;
    lv_obj_set_user_data(o, &data);
    EXPECT_EQ(lv_obj_get_user_data(o), &data);
}

}  // namespace

namespace {

// Keeps its own copy of each line, so the text can be compared after the callback has returned.
std::vector<std::pair<int, std::string>> log_lines;

TEST(Log, OneLinePerMessageWithTheLevelName) {
    lv_log_register_print_cb([](lv_log_level_t level, const char* line) { log_lines.emplace_back(level, line); });
    LV_LOG_TRACE("t");
    LV_LOG_INFO("value %d", 5);
    LV_LOG_WARN("w");
    LV_LOG_ERROR("e %s", "x");
    LV_LOG_USER("u");
    // 400 characters plus the level name are more than one log line holds.
    std::string longer(400, 'a');
    LV_LOG_WARN("%s", longer.c_str());
    // With no callback set the next message must go nowhere, so the count below stays at 6.
    lv_log_register_print_cb(nullptr);
    LV_LOG_WARN("dropped");
    ASSERT_EQ(log_lines.size(), 6u);
    EXPECT_EQ(log_lines[0], (std::pair<int, std::string>{LV_LOG_LEVEL_TRACE, "[Trace] t\n"}));
    EXPECT_EQ(log_lines[1], (std::pair<int, std::string>{LV_LOG_LEVEL_INFO, "[Info] value 5\n"}));
    EXPECT_EQ(log_lines[2].second, "[Warn] w\n");
    EXPECT_EQ(log_lines[3].second, "[Error] e x\n");
    EXPECT_EQ(log_lines[4].second, "[User] u\n");
    // A message too long for the line is cut but still ends the line.
    EXPECT_EQ(log_lines[5].second.back(), '\n');
    // The cut takes the end of the message, so the level name, 7 characters with its space, and
    // the first letters are still there.
    EXPECT_EQ(log_lines[5].second.compare(0, 10, "[Warn] aaa"), 0);
}

}  // namespace
