/*
 * Runs an application's screens as a stack of scene ids whose last entry is the current scene.
 * Navigation calls follow one order: check the new id, run the old scene's exit callback while it
 * is still on top, change the stack, then run the enter callback of the new top. Events go to the
 * top scene alone, and an unconsumed Back turns into a step back. Scene data blocks are allocated
 * with the manager and freed with it, so their contents survive leaving a scene.
 */
#include "scene_manager.h"

#include <zelk/core/check.h>

#include <cstdlib>
#include <vector>

struct SceneManager {
    // The table is borrowed, not copied, and must outlive the manager.
    const SceneArray* scenes;
    SceneData** scene_data;
    uint32_t scene_count;
    std::vector<uint32_t> scene_id_stack;
    void* context;
};

namespace {

// Turns an id into its record and halts on an id out of range or an empty table slot. Callers also
// use it purely as a check, ignoring the result, before they change anything.
const Scene* scene_of(const SceneManager* manager, uint32_t scene_id) {
    zelk_check(scene_id < manager->scene_count);
    const Scene* scene = manager->scenes[scene_id];
    zelk_check(scene);
    return scene;
}

void enter_current(SceneManager* manager) {
    const Scene* scene = scene_of(manager, manager->scene_id_stack.back());
    if(scene->enter_callback) scene->enter_callback(manager->context);
}

void exit_current(SceneManager* manager) {
    const Scene* scene = scene_of(manager, manager->scene_id_stack.back());
    if(scene->exit_callback) scene->exit_callback(manager->context);
}

// {type, event} to the current scene's handler; false without a scene or a handler.
bool send_event(SceneManager* manager, SceneManagerEventType type, uint32_t event) {
    // The stack is not touched again after the handler returns, so a handler may itself switch
    // scenes.
    if(manager->scene_id_stack.empty()) return false;
    const Scene* scene = scene_of(manager, manager->scene_id_stack.back());
    if(!scene->event_callback) return false;
    const SceneManagerEvent scene_event = {type, event};
    return scene->event_callback(&scene_event, manager->context);
}

}  // namespace

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context) {
    zelk_check(scenes);
    zelk_check(scene_count > 0);
    auto* manager = new SceneManager{scenes, nullptr, scene_count, {}, context};
    manager->scene_data = static_cast<SceneData**>(calloc(scene_count, sizeof(SceneData*)));
    for(uint32_t id = 0; id < scene_count; id++) {
        // Going through scene_of here checks every table entry at start-up. A scene with data_size
        // 0 keeps the null pointer from calloc, which free accepts later.
        const size_t size = scene_of(manager, id)->data_size;
        if(size) manager->scene_data[id] = calloc(1, size);
    }
    return manager;
}

void scene_manager_free(SceneManager* scene_manager) {
    zelk_check(scene_manager);
    // The exit callback runs before the blocks are freed, as it may still use its scene's data.
    if(!scene_manager->scene_id_stack.empty()) exit_current(scene_manager);
    for(uint32_t id = 0; id < scene_manager->scene_count; id++) free(scene_manager->scene_data[id]);
    free(scene_manager->scene_data);
    delete scene_manager;
}

void scene_manager_next_scene(SceneManager* scene_manager, uint32_t scene_id) {
    zelk_check(scene_manager);
    scene_of(scene_manager, scene_id);
    if(!scene_manager->scene_id_stack.empty()) exit_current(scene_manager);
    scene_manager->scene_id_stack.push_back(scene_id);
    enter_current(scene_manager);
}

bool scene_manager_previous_scene(SceneManager* scene_manager) {
    zelk_check(scene_manager);
    if(scene_manager->scene_id_stack.empty()) return false;
    exit_current(scene_manager);
    scene_manager->scene_id_stack.pop_back();
    // Leaving the last scene still runs its exit callback, but there is nothing below to enter.
    if(scene_manager->scene_id_stack.empty()) return false;
    enter_current(scene_manager);
    return true;
}

bool scene_manager_handle_back_event(SceneManager* scene_manager) {
    zelk_check(scene_manager);
    // A handler that changes scene on Back must return true; otherwise the step back is applied to
    // the scene it has just entered.
    if(send_event(scene_manager, SceneManagerEventTypeBack, 0)) return true;
    return scene_manager_previous_scene(scene_manager);
}

bool scene_manager_handle_custom_event(SceneManager* scene_manager, uint32_t event) {
    zelk_check(scene_manager);
    return send_event(scene_manager, SceneManagerEventTypeCustom, event);
}

uint32_t scene_manager_get_current_scene_id(const SceneManager* scene_manager) {
    zelk_check(scene_manager);
    zelk_check(!scene_manager->scene_id_stack.empty());
    return scene_manager->scene_id_stack.back();
}

const Scene* scene_manager_get_current_scene(const SceneManager* scene_manager) {
    zelk_check(scene_manager);
    if(scene_manager->scene_id_stack.empty()) return nullptr;
    return scene_of(scene_manager, scene_manager->scene_id_stack.back());
}

SceneData* scene_manager_get_scene_data(const SceneManager* scene_manager, uint32_t scene_id) {
    zelk_check(scene_manager);
    scene_of(scene_manager, scene_id);
    // Works inside both the enter and the exit callback, since the scene is on top of the stack
    // during each.
    zelk_check(!scene_manager->scene_id_stack.empty() && scene_manager->scene_id_stack.back() == scene_id);
    return scene_manager->scene_data[scene_id];
}

bool scene_manager_has_previous_scene(const SceneManager* scene_manager, uint32_t scene_id) {
    zelk_check(scene_manager);
    scene_of(scene_manager, scene_id);
    const std::vector<uint32_t>& stack = scene_manager->scene_id_stack;
    // Starts at the top entry's index and decrements before the first look, so the current scene
    // is skipped. A stack of three checks positions 1 and 0; a stack of one or none checks
    // nothing.
    for(size_t i = stack.size() > 0 ? stack.size() - 1 : 0; i-- > 0;)
        if(stack[i] == scene_id) return true;
    return false;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* scene_manager, uint32_t scene_id) {
    zelk_check(scene_manager);
    scene_of(scene_manager, scene_id);
    std::vector<uint32_t>& stack = scene_manager->scene_id_stack;
    for(size_t i = stack.size() > 0 ? stack.size() - 1 : 0; i-- > 0;) {
        if(stack[i] != scene_id) continue;
        exit_current(scene_manager);
        // With the stack 0, 4, 0, 7 and a search for 0, the match is at position 2 and the stack
        // becomes 0, 4, 0. The dropped scenes in between get no callbacks, having been exited when
        // they were covered.
        stack.resize(i + 1);
        enter_current(scene_manager);
        return true;
    }
    return false;
}

bool scene_manager_replace_current_scene(SceneManager* scene_manager, uint32_t scene_id) {
    zelk_check(scene_manager);
    scene_of(scene_manager, scene_id);
    if(scene_manager->scene_id_stack.empty()) return false;
    exit_current(scene_manager);
    scene_manager->scene_id_stack.back() = scene_id;
    enter_current(scene_manager);
    return true;
}
