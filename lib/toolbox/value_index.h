// Lookup of a text in a table of texts.
#pragma once

#include <cstddef>

// The index of the first entry that is not NULL and equals `value`
// (case-sensitive); 0 when none does, as for a match at index 0.
size_t value_index_string(const char* value, const char* const values[], size_t count);
