// Shared by the tests of the storage-backed toolbox routines: a storage
// service per test and small file helpers that run as an application.
#pragma once

#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace files_test {

class StorageTest : public ::testing::Test {
protected:
    Storage* storage = nullptr;
    void SetUp() override { storage = storage_test::start(); }
    void TearDown() override { storage_test::stop(); }
};

// Call from inside storage_test::run_as.
using storage_test::read_file;
using storage_test::write_file;

// Bytes that differ from position to position, so a lost or repeated chunk
// shows.
inline std::string pattern(size_t size, uint32_t seed = 1) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for(size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x);
    }
    return bytes;
}

}  // namespace files_test
