// The navigation stack: which handlers run, in which order, and what is left on the stack.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scene_manager.h"

namespace {

// The ids double as indices into kNames and kScenes, so all three must keep the same order.
// SceneCount is the array length handed to scene_manager_alloc and the bound of the loop over ids.
enum { SceneA, SceneB, SceneC, SceneE, SceneCount };
const char* const kNames[] = {"A", "B", "C", "E"};

// What the handlers saw, and what the event handlers answer.
struct App {
    // Handlers append one line for each call, so comparing the whole vector checks the order as
    // well as the set of calls.
    std::vector<std::string> trace;
    // One answer for the event handlers of all scenes: true keeps an event from going further, and
    // for Back it also keeps the scene on the stack.
    bool consume = false;
};

// A handler receives only the context and not the scene it runs for, so the id is a template
// argument and each scene gets a function of its own.
template <int Id>
void enter(void* context) {
    static_cast<App*>(context)->trace.push_back(std::string("enter ") + kNames[Id]);
}
template <int Id>
void exit_scene(void* context) {
    static_cast<App*>(context)->trace.push_back(std::string("exit ") + kNames[Id]);
}
// Logs the event's number as well as its type. The expected traces show a Back event arriving with
// number 0, for example "B back 0", and a custom event with the number given by the caller.
template <int Id>
bool event(const SceneManagerEvent* e, void* context) {
    auto* app = static_cast<App*>(context);
    app->trace.push_back(std::string(kNames[Id]) + (e->type == SceneManagerEventTypeBack ? " back " : " custom ") +
                         std::to_string(e->event));
    return app->consume;
}

// The last field is the size of the scene's data block in bytes. A and C ask for different sizes,
// while B has 0 and must get a null pointer.
const Scene kA = {enter<SceneA>, exit_scene<SceneA>, event<SceneA>, 16};
const Scene kB = {enter<SceneB>, exit_scene<SceneB>, event<SceneB>, 0};
const Scene kC = {enter<SceneC>, exit_scene<SceneC>, event<SceneC>, 4};
const Scene kE = {enter<SceneE>, exit_scene<SceneE>, event<SceneE>, 0};
const SceneArray kScenes[] = {&kA, &kB, &kC, &kE};

// Each test starts with an empty stack and a fresh App. The manager holds the address of app as
// the handlers' context, so app must outlive it: freeing the manager can still run an exit handler
// that writes to the trace.
class SceneManagerTest : public ::testing::Test {
protected:
    void SetUp() override { manager = scene_manager_alloc(kScenes, SceneCount, &app); }
    // A test that frees the manager itself sets the pointer to null, which keeps this from freeing
    // it twice.
    void TearDown() override {
        if(manager) scene_manager_free(manager);
    }
    // Pushes the scenes and forgets what that ran.
    void stack(std::initializer_list<uint32_t> ids) {
        for(uint32_t id : ids) scene_manager_next_scene(manager, id);
        app.trace.clear();
    }
    using Trace = std::vector<std::string>;
    App app;
    SceneManager* manager = nullptr;
};

TEST_F(SceneManagerTest, NextAndPreviousExitBeforeTheyEnterAndAnEmptyStackEndsTheApplication) {
    EXPECT_EQ(scene_manager_get_current_scene(manager), nullptr);
    EXPECT_TRUE(app.trace.empty());

    scene_manager_next_scene(manager, SceneA);
    scene_manager_next_scene(manager, SceneB);
    scene_manager_next_scene(manager, SceneB);  // the same scene again: exit, then enter
    EXPECT_EQ(app.trace, (Trace{"enter A", "exit A", "enter B", "exit B", "enter B"}));
    EXPECT_EQ(scene_manager_get_current_scene_id(manager), uint32_t(SceneB));
    EXPECT_EQ(scene_manager_get_current_scene(manager), &kB);

    // The stack is A, B, B here. Two steps back re-enter the lower B and then A; the third exits
    // A, finds nothing to enter and returns false.
    app.trace.clear();
    EXPECT_TRUE(scene_manager_previous_scene(manager));
    EXPECT_TRUE(scene_manager_previous_scene(manager));
    EXPECT_FALSE(scene_manager_previous_scene(manager));
    EXPECT_EQ(app.trace, (Trace{"exit B", "enter B", "exit B", "enter A", "exit A"}));
    EXPECT_EQ(scene_manager_get_current_scene(manager), nullptr);

    // With the stack empty, each of these calls returns false and runs no handler. Replace does
    // not push its scene either.
    app.trace.clear();
    EXPECT_FALSE(scene_manager_previous_scene(manager));
    EXPECT_FALSE(scene_manager_handle_back_event(manager));
    EXPECT_FALSE(scene_manager_handle_custom_event(manager, 7));
    EXPECT_FALSE(scene_manager_replace_current_scene(manager, SceneC));
    EXPECT_TRUE(app.trace.empty());
}

TEST_F(SceneManagerTest, BackGoesToTheSceneFirstAndStepsBackOnlyWhenItIsLeft) {
    stack({SceneA, SceneB});
    // A handler that consumes Back keeps its scene current: no exit or enter follows, and the call
    // still returns true.
    app.consume = true;
    EXPECT_TRUE(scene_manager_handle_back_event(manager));
    EXPECT_TRUE(scene_manager_handle_custom_event(manager, 42));
    EXPECT_EQ(app.trace, (Trace{"B back 0", "B custom 42"}));
    EXPECT_EQ(scene_manager_get_current_scene_id(manager), uint32_t(SceneB));

    app.trace.clear();
    // For an unconsumed custom event the result is just the handler's false. For an unconsumed
    // Back it tells whether an earlier scene was entered: true from B to A, false once A has left
    // the stack.
    app.consume = false;
    EXPECT_FALSE(scene_manager_handle_custom_event(manager, 1));
    EXPECT_TRUE(scene_manager_handle_back_event(manager));
    EXPECT_FALSE(scene_manager_handle_back_event(manager));  // the last scene: exits, stack empty
    EXPECT_EQ(app.trace, (Trace{"B custom 1", "B back 0", "exit B", "enter A", "A back 0", "exit A"}));
    EXPECT_EQ(scene_manager_get_current_scene(manager), nullptr);
}

TEST_F(SceneManagerTest, SearchSwitchesToTheNearestEarlierVisitAndChangesNothingWhenThereIsNone) {
    struct Case {
        const char* what;
        std::initializer_list<uint32_t> stack;
        uint32_t target;
        bool found;
        Trace trace;
        uint32_t current;
        // Ids expected below the current scene. The current one is not listed, since
        // has_previous_scene does not count it: with A, B left and B shown, only A is reported.
        std::vector<uint32_t> below;  // still on the stack under the current scene
    };
    // clang-format off
    const Case cases[] = {
        {"the lower B of A B E B", {SceneA, SceneB, SceneE, SceneB}, SceneB, true, {"exit B", "enter B"}, SceneB, {SceneA}},
        {"A of A B E B", {SceneA, SceneB, SceneE, SceneB}, SceneA, true, {"exit B", "enter A"}, SceneA, {}},
        {"C, never shown", {SceneA, SceneB}, SceneC, false, {}, SceneB, {SceneA}},
        {"the current scene alone", {SceneA}, SceneA, false, {}, SceneA, {}},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // From the second case on, this free exits the scene the previous case left showing and
        // adds that to the trace. The stack helper clears the trace afterwards, so it does not
        // reach the comparison.
        scene_manager_free(manager);
        manager = scene_manager_alloc(kScenes, SceneCount, &app);
        stack(c.stack);
        // The query must come before the switch, as the switch changes the stack. Both have to
        // agree on whether the target lies below the current scene.
        EXPECT_EQ(scene_manager_has_previous_scene(manager, c.target), c.found);
        EXPECT_EQ(scene_manager_search_and_switch_to_previous_scene(manager, c.target), c.found);
        EXPECT_EQ(app.trace, c.trace);
        EXPECT_EQ(scene_manager_get_current_scene_id(manager), c.current);
        // Checks every id, so scenes dropped on the way are caught too: after A B E B switches to
        // A, neither E nor B may still be found.
        for(uint32_t id = 0; id < SceneCount; id++) {
            bool expected = std::find(c.below.begin(), c.below.end(), id) != c.below.end();
            EXPECT_EQ(scene_manager_has_previous_scene(manager, id), expected) << kNames[id];
        }
    }
    scene_manager_free(manager);
    manager = scene_manager_alloc(kScenes, SceneCount, &app);
    EXPECT_FALSE(scene_manager_search_and_switch_to_previous_scene(manager, SceneA));  // empty stack
    EXPECT_FALSE(scene_manager_has_previous_scene(manager, SceneA));
}

TEST_F(SceneManagerTest, ReplaceSwapsTheCurrentSceneAndLeavesTheRest) {
    stack({SceneA, SceneB});
    // Only the top entry changes, so A, B becomes A, C. A is neither entered nor exited, and the
    // step back below goes to A and not to B.
    EXPECT_TRUE(scene_manager_replace_current_scene(manager, SceneC));
    EXPECT_EQ(app.trace, (Trace{"exit B", "enter C"}));
    EXPECT_EQ(scene_manager_get_current_scene_id(manager), uint32_t(SceneC));
    EXPECT_FALSE(scene_manager_has_previous_scene(manager, SceneB));
    app.trace.clear();
    EXPECT_TRUE(scene_manager_previous_scene(manager));
    EXPECT_EQ(app.trace, (Trace{"exit C", "enter A"}));
}

TEST_F(SceneManagerTest, SceneDataIsZeroedOnceAndKeptBetweenVisits) {
    stack({SceneA});
    auto* a = static_cast<uint8_t*>(scene_manager_get_scene_data(manager, SceneA));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 16), std::vector<uint8_t>(16, 0));
    // A non-zero pattern tells kept memory from a block that was zeroed again or allocated anew on
    // the next visit.
    std::memset(a, 0x5A, 16);

    scene_manager_next_scene(manager, SceneB);
    EXPECT_EQ(scene_manager_get_scene_data(manager, SceneB), nullptr);  // data_size 0
    scene_manager_next_scene(manager, SceneC);
    auto* c = static_cast<uint8_t*>(scene_manager_get_scene_data(manager, SceneC));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(c, c + 4), std::vector<uint8_t>(4, 0));

    // The switch passes over B and C to the first visit of A. The same pointer and the same 16
    // bytes show that the data survives the scene's exit.
    EXPECT_TRUE(scene_manager_search_and_switch_to_previous_scene(manager, SceneA));
    EXPECT_EQ(scene_manager_get_scene_data(manager, SceneA), a);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 16), std::vector<uint8_t>(16, 0x5A));
}

TEST_F(SceneManagerTest, FreeExitsTheSceneThatIsShown) {
    // A was already exited when E was pushed, so freeing must run the exit of E alone and not
    // unwind the stack through A.
    stack({SceneA, SceneE});
    scene_manager_free(manager);
    manager = nullptr;
    EXPECT_EQ(app.trace, (Trace{"exit E"}));
}

}  // namespace
