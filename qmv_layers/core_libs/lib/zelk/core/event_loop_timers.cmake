# Event loop, loop timers and kernel timers of the core runtime. Included by
# the folder's CMakeLists.txt: adds the sources to zelk_core, the crash
# cases to the crash case runner, the tests and the benchmark.
set(ZELK_CORE_EVENT_LOOP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/event_loop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_loop_timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timer.cpp
)
set(ZELK_CORE_EVENT_LOOP_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/event_loop.h
  ${CMAKE_CURRENT_LIST_DIR}/event_loop_i.h
  ${CMAKE_CURRENT_LIST_DIR}/event_loop_timer.h
  ${CMAKE_CURRENT_LIST_DIR}/timer.h
)
target_sources(zelk_core PRIVATE ${ZELK_CORE_EVENT_LOOP_SOURCES})

list(APPEND ZELK_CORE_CRASH_CASE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/event_loop_crash_cases.cpp)

kivo_add_gtest(NAME zelk_event_loop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/event_loop_test.cpp
  LIBS zelk_core sim_kernel_test_support)
kivo_add_gtest(NAME zelk_timer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/timer_test.cpp
  LIBS zelk_core sim_kernel_test_support)
kivo_add_gtest(NAME zelk_idle_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/idle_test.cpp
  LIBS zelk_core sim_kernel_test_support)

# Not a test: prints latency and jitter figures against plain host threads.
add_executable(event_loop_bench ${CMAKE_CURRENT_LIST_DIR}/tests/event_loop_bench.cpp)
target_link_libraries(event_loop_bench PRIVATE zelk_core sim_kernel_test_support Threads::Threads)
