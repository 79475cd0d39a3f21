# Tests of the settings files (json_config, setting provider) over a storage
# service on a test card, and the fuzz target of their document parsing.
add_library(toolbox_settings_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/settings_test_support.cpp)
target_include_directories(toolbox_settings_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(toolbox_settings_test_support PUBLIC storage_test_support)

kivo_add_gtest(NAME toolbox_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_config_test.cpp ${CMAKE_CURRENT_LIST_DIR}/setting_provider_test.cpp
  LIBS toolbox_settings toolbox_settings_test_support)

# The document halves only: the fuzz build cannot link the runtime or the
# storage service, so the shared fuzz shim stands in for its log and crash
# calls (strings are the runtime's own, which need nothing else).
set(TOOLBOX_SETTINGS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
set(TOOLBOX_CORE_DIR ${PROJECT_SOURCE_DIR}/qmv_layers/core_libs/lib/zelk/core)
kivo_add_fuzzer(NAME toolbox_settings_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_fuzz.cpp ${TOOLBOX_CORE_DIR}/tests/fuzz/fuzz_runtime_shim.cpp
          ${TOOLBOX_CORE_DIR}/zelk_string.cpp
          ${TOOLBOX_SETTINGS_DIR}/json_config_document.cpp ${TOOLBOX_SETTINGS_DIR}/setting_provider_document.cpp
  LIBS kivo_fuzz_cjson
  INCLUDES ${TOOLBOX_SETTINGS_DIR} ${TOOLBOX_SETTINGS_DIR}/.. ${PROJECT_SOURCE_DIR}/qmv_layers/core_libs/lib
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/settings_fuzz_seeds)

# Misuse cases, one per child process, with the runtime's crash case runner.
kivo_add_crash_test(NAME toolbox_settings_crash_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_crash_test.cpp
  CASES toolbox_settings_crash_cases CASE_SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_crash_cases.cpp
  CASE_LIBS toolbox_settings zelk_core
  CASE_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/..)
