# The storage-backed toolbox routines: directory walker, file hashes (with
# md5sum and sha256sum as the independent check), file CRC-32 (with zlib's)
# and the recursive folder maker.
kivo_add_gtest(NAME toolbox_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dir_walk_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/file_hash_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/path_storage_test.cpp
  LIBS toolbox_files storage_test_support)
find_package(ZLIB REQUIRED)
target_link_libraries(toolbox_files_test PRIVATE ZLIB::ZLIB)
