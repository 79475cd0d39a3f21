# Heap and strings of the core runtime, for the folder's CMakeLists.txt:
#   include(memmgr_string.cmake)
#   target_sources(<core library> PRIVATE ${ZELK_CORE_HEAP_SOURCES})
#   kivo_add_gtest(NAME zelk_heap_test SOURCES ${ZELK_CORE_HEAP_TEST_SOURCES} LIBS <core library> sim_kernel)
#   kivo_add_gtest(NAME zelk_string_test SOURCES ${ZELK_CORE_STRING_TEST_SOURCES} LIBS <core library> sim_kernel)
#   kivo_add_gtest(NAME zelk_heap_task_test SOURCES ${ZELK_CORE_HEAP_TASK_TEST_SOURCES}
#                  LIBS <core library> sim_kernel_test_support)
# The sources include "kernel/kernel.h" and "kernel/host.h" (sim_kernel's
# include folder) and the folder's own check.h.
set(ZELK_CORE_HEAP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/memmgr_arena.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memmgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zelk_string.cpp
)
set(ZELK_CORE_HEAP_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/memmgr.h
  ${CMAKE_CURRENT_LIST_DIR}/memmgr_arena.h
  ${CMAKE_CURRENT_LIST_DIR}/zelk_string.h
)
set(ZELK_CORE_HEAP_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/heap_test.cpp)
set(ZELK_CORE_HEAP_TASK_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/heap_task_test.cpp)
set(ZELK_CORE_STRING_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/string_test.cpp)
