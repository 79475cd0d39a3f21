# Threads, the thread list, records, publish/subscribe hubs and observable
# states of the core runtime. Included by the folder's CMakeLists.txt before
# tests/: adds the sources to zelk_core, the crash cases to the crash case
# runner, and the tests.
set(ZELK_CORE_THREADS_RECORDS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pubsub.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state.cpp
)
set(ZELK_CORE_THREADS_RECORDS_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/thread.h
  ${CMAKE_CURRENT_LIST_DIR}/record.h
  ${CMAKE_CURRENT_LIST_DIR}/pubsub.h
  ${CMAKE_CURRENT_LIST_DIR}/state.h
)
target_sources(zelk_core PRIVATE ${ZELK_CORE_THREADS_RECORDS_SOURCES})

list(APPEND ZELK_CORE_CRASH_CASE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/thread_crash_cases.cpp)

kivo_add_gtest(NAME zelk_thread_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/thread_test.cpp LIBS zelk_runtime_test_support)
kivo_add_gtest(NAME zelk_record_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/record_test.cpp LIBS zelk_runtime_test_support)

# Runs the thread and record crash cases of the crash case runner (defined in tests/).
kivo_add_gtest(NAME zelk_thread_crash_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/thread_crash_test.cpp LIBS sim_kernel)
target_compile_definitions(zelk_thread_crash_test PRIVATE CRASH_CASES_BINARY="$<TARGET_FILE:zelk_crash_cases>")
add_dependencies(zelk_thread_crash_test zelk_crash_cases)
kivo_add_gtest(NAME zelk_thread_boot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/thread_boot_test.cpp LIBS zelk_core)
