// The scene manager: the screen-by-screen navigation stack of an application.
//
// An application defines one constant Scene record per screen and a table of pointers to them
// indexed by scene id; the manager keeps the stack of scene ids (the last is the current scene)
// and one private data block per scene. Applications call it on their own thread; scene
// handlers that touch widgets take the GUI lock themselves. A NULL manager, and a scene id at or
// above the count, are crashes in every call.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum : uint8_t {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2,
} SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event;
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
// True when the scene consumed the event.
typedef bool (*SceneEventCallback)(const SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size;  // bytes of the scene's private block; 0 for none
} Scene;

// One element of an application's scene table: `static const SceneArray scenes[] = {&a, &b};`
typedef const Scene* const SceneArray;
// A scene's private data block.
typedef void SceneData;

typedef struct SceneManager SceneManager;

// NULL table or a count of 0 is a crash. Allocates a zero-filled block for every scene whose
// data_size is not 0; no scene is entered.
SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context);
// Exits the current scene, if any, and frees the stack, the data blocks and the manager.
void scene_manager_free(SceneManager* scene_manager);

// Exits the current scene (if any), pushes `scene_id` and enters it.
void scene_manager_next_scene(SceneManager* scene_manager, uint32_t scene_id);
// Exits and pops the current scene and enters the one below. False when the stack was empty or
// is empty now: the application's signal to stop.
bool scene_manager_previous_scene(SceneManager* scene_manager);
// Offers {Back, 0} to the current scene; when it does not consume it, steps back.
bool scene_manager_handle_back_event(SceneManager* scene_manager);
// Offers {Custom, event} to the current scene; its answer, false without a scene.
bool scene_manager_handle_custom_event(SceneManager* scene_manager, uint32_t event);

// The top of the stack; an empty stack is a crash.
uint32_t scene_manager_get_current_scene_id(const SceneManager* scene_manager);
// NULL when the stack is empty.
const Scene* scene_manager_get_current_scene(const SceneManager* scene_manager);
// The scene's block, kept between visits; asking for a scene that is not current is a crash.
SceneData* scene_manager_get_scene_data(const SceneManager* scene_manager, uint32_t scene_id);

// True when `scene_id` is on the stack below the current scene.
bool scene_manager_has_previous_scene(const SceneManager* scene_manager, uint32_t scene_id);
// Goes back to the nearest `scene_id` below the current scene: exits the current one, drops
// everything above the found one and enters it. False, changing nothing, when there is none.
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* scene_manager, uint32_t scene_id);
// Exits the current scene and puts `scene_id` in its place. False on an empty stack.
bool scene_manager_replace_current_scene(SceneManager* scene_manager, uint32_t scene_id);
