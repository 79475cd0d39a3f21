// A stand-in for the build version record whose texts a test chooses.
#pragma once

namespace fake_version {

struct Values {
    bool present = true;
    bool dirty = false;
    const char* hash = "1a2b3c4d";
    const char* branch = "main";
    const char* version = "1.1.0";
    const char* date = "2026-01-31";
};

extern Values values;

}  // namespace fake_version
