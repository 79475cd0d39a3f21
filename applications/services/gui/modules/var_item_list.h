// The var-item list: rows of value editors (numbers, durations, choices, switches). Up focuses
// the next row, Down the previous one (neither wraps); Ok or Start starts editing the focused
// row, and while editing Up and Down step its value, Ok or Start ends editing, and Back ends it
// and reports the value once more.
//
// Every call runs under the GUI lock or on the GUI thread; NULL handles and texts are crashes.
#pragma once

#include <cstdint>

#include "widget.h"

typedef struct VarItemList VarItemList;
typedef struct VarItem VarItem;
typedef struct VarItemEditor VarItemEditor;

typedef enum {
    VarItemTypeSpinbox = 0,
    VarItemTypeTimebox = 1,
    VarItemTypeSelector = 2,
    VarItemTypeSwitch = 3,
    VarItemTypeMax = 4,
} VarItemType;

// The value's ends shown as "∞".
typedef enum {
    VarItemFlagMinIsInf = 1,
    VarItemFlagMaxIsInf = 2,
} VarItemFlag;

typedef struct {
    char** text;
    uint32_t count;
} VarItemSelectorChoices;

typedef struct {
    const char* key;
    int32_t value;
} VarItemKeyValue;

// Called when an edit changes the value, and once more when Back ends the edit.
typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
Widget* var_item_list_get_base(VarItemList* list);

// Every add appends a row whose value starts at its minimum and returns it.
//
// Spinbox and timebox ranges: `max` below `min` is a crash ("Range error: min > max"), and so is
// a range that is not a whole number of steps ("Step error: range must be evenly divisible").
// A step of 0 allows only max equal to min. A step of -1 is the free step: every value of the
// range is allowed and the keys move it by 1. Any other negative step is a step error.
VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min, int32_t max,
                                   int32_t step, VarItemChangeCallback callback, void* context);
// Values in minutes.
VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context);
// Values 0 to count - 1 naming the choices (texts or keys, copied); a NULL table or no choice is
// a crash.
VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix, const char** choice_text,
                                    uint32_t choice_count, VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* choice_key_val, uint32_t choice_count,
                                              VarItemChangeCallback callback, void* context);
// Values 0 (Off) and 1 (On).
VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback, void* context);

// Shows `value` without calling the change callback. Values usually come from settings files a
// user may have edited: one outside the range is clamped to it, and one between steps takes the
// nearest step (each with a warning in the log).
void var_item_set_value(VarItem* item, int32_t value);
// Shows the first choice whose table value equals `value`; a value the table lacks shows the
// choice with the nearest value (with a warning in the log). `table` has one entry per choice.
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* table, int32_t value);
int32_t var_item_get_value(const VarItem* item);
// VarItemFlag bits.
void var_item_set_flags(VarItem* item, uint32_t flags);
