/*
 * Finds a text in a table by linear search, skipping null entries on the way.
 */
#include "value_index.h"

#include <cstring>

size_t value_index_string(const char* value, const char* const values[], size_t count) {
    if(!value || !values) return 0;
    for(size_t i = 0; i < count; i++) {
        if(values[i] && std::strcmp(values[i], value) == 0) return i;
    }
    return 0;
}
