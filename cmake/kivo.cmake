# Small helpers shared by every module's CMakeLists.txt.

# Adds every direct sub-folder of DIR that has a CMakeLists.txt.
function(kivo_add_subdirs dir)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/${dir}" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt")
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
function(kivo_add_children)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kivo_test_timeout(VAR seconds): in VAR, CTest's limit for a test whose
# limit in the plain build is `seconds`. The sanitizer builds run the same
# work several times slower (ThreadSanitizer most), so their limits grow
# with it; a test that is stuck still ends at its limit.
if(KIVO_SANITIZE STREQUAL "thread")
  set(KIVO_TEST_TIMEOUT_SCALE 3)
elseif(KIVO_SANITIZE STREQUAL "address")
  set(KIVO_TEST_TIMEOUT_SCALE 2)
else()
  set(KIVO_TEST_TIMEOUT_SCALE 1)
endif()
# The acceptance tests' harness stretches its waits by the same factor.
file(WRITE "${CMAKE_BINARY_DIR}/test_time_scale" "${KIVO_TEST_TIMEOUT_SCALE}\n")
file(WRITE "${CMAKE_BINARY_DIR}/test_sanitizer" "${KIVO_SANITIZE}\n")
function(kivo_test_timeout var seconds)
  math(EXPR scaled "${seconds} * ${KIVO_TEST_TIMEOUT_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# kivo_add_gtest(NAME name SOURCES ... LIBS ... [ENV VAR=VALUE ...] [LABELS ...])
# Builds a GoogleTest executable and registers it with CTest as one test.
function(kivo_add_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  kivo_test_timeout(limit 300)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${limit})
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# kivo_add_crash_test(NAME test SOURCES ... CASES cases CASE_SOURCES ... CASE_LIBS ...
#                     [CASE_INCLUDES ...] [DEFINE macro])
# Misuse that halts the device: the executable `cases` is the runtime's crash
# case runner with CASE_SOURCES, and runs one case a child process; the test
# finds it through `macro` (CRASH_CASES_BINARY unless named).
function(kivo_add_crash_test)
  cmake_parse_arguments(C "" "NAME;CASES;DEFINE" "SOURCES;CASE_SOURCES;CASE_LIBS;CASE_INCLUDES" ${ARGN})
  if(NOT C_DEFINE)
    set(C_DEFINE CRASH_CASES_BINARY)
  endif()
  set(runner ${PROJECT_SOURCE_DIR}/qmv_layers/core_libs/lib/zelk/core/tests)
  add_executable(${C_CASES} ${runner}/crash_main.cpp ${C_CASE_SOURCES})
  target_include_directories(${C_CASES} PRIVATE ${C_CASE_INCLUDES} ${runner})
  target_link_libraries(${C_CASES} PRIVATE ${C_CASE_LIBS})
  kivo_add_gtest(NAME ${C_NAME} SOURCES ${C_SOURCES} LIBS sim_kernel)
  target_include_directories(${C_NAME} PRIVATE ${runner})
  target_compile_definitions(${C_NAME} PRIVATE ${C_DEFINE}="$<TARGET_FILE:${C_CASES}>")
  add_dependencies(${C_NAME} ${C_CASES})
endfunction()

# kivo_add_fuzzer(NAME name SOURCES ... [LIBS ...] [INCLUDES ...] [SEEDS dir ...] [SECONDS s])
# A libFuzzer target, built only in the fuzz build (KIVO_FUZZ=ON with clang;
# tools/test makes one) and run for a bounded time under CTest with the label
# "fuzz". The sources under test belong in SOURCES so they are instrumented;
# cJSON and zlib come as kivo_fuzz_cjson and kivo_fuzz_zlib (cmake/fuzz_deps.cmake).
# SEEDS are folders of starting inputs: kept next to the target, or made in
# the build tree by a target that kivo_fuzzers depends on. They are only
# read; what the fuzzer finds goes to BUILD/<name>_corpus. A second test,
# <name>_seeds, runs every seed once, so a crash's reproducer kept among the
# seeds fails CTest every time.
option(KIVO_FUZZ "Build the libFuzzer targets and run each briefly under CTest (clang only)" OFF)
if(KIVO_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(WARNING "KIVO_FUZZ needs clang; no fuzz target is built")
endif()
if(KIVO_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT TARGET kivo_fuzzers)
  add_custom_target(kivo_fuzzers)
  include(${CMAKE_CURRENT_LIST_DIR}/fuzz_deps.cmake)
  # The runtime's single-threaded stand-ins that many targets name among
  # their SOURCES are compiled once, instrumented, and linked instead.
  set(kivo_fuzz_runtime ${PROJECT_SOURCE_DIR}/qmv_layers/core_libs/lib/zelk/core/tests/fuzz)
  add_library(kivo_fuzz_runtime_shim STATIC EXCLUDE_FROM_ALL ${kivo_fuzz_runtime}/fuzz_runtime_shim.cpp)
  add_library(kivo_fuzz_runtime_objects STATIC EXCLUDE_FROM_ALL ${kivo_fuzz_runtime}/fuzz_runtime_objects.cpp)
  target_link_libraries(kivo_fuzz_runtime_objects PUBLIC kivo_fuzz_runtime_shim)
  foreach(lib kivo_fuzz_runtime_shim kivo_fuzz_runtime_objects)
    target_include_directories(${lib} PRIVATE ${PROJECT_SOURCE_DIR}/qmv_layers/core_libs/lib)
    target_compile_options(${lib} PRIVATE ${KIVO_FUZZ_FLAGS})
  endforeach()
  set(KIVO_FUZZ_SHARED_SOURCES
    ${kivo_fuzz_runtime}/fuzz_runtime_shim.cpp kivo_fuzz_runtime_shim
    ${kivo_fuzz_runtime}/fuzz_runtime_objects.cpp kivo_fuzz_runtime_objects)
endif()
function(kivo_add_fuzzer)
  if(NOT TARGET kivo_fuzzers)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;SECONDS" "SOURCES;LIBS;INCLUDES;SEEDS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  # Sources built once for every target (KIVO_FUZZ_SHARED_SOURCES: a source,
  # then its library) are linked instead of compiled again.
  set(shared ${KIVO_FUZZ_SHARED_SOURCES})
  while(shared)
    list(POP_FRONT shared source library)
    get_filename_component(source_path ${source} REALPATH)
    set(kept)
    foreach(own IN LISTS F_SOURCES)
      get_filename_component(own_path ${own} REALPATH BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(own_path STREQUAL source_path)
        list(APPEND F_LIBS ${library})
      else()
        list(APPEND kept ${own})
      endif()
    endforeach()
    set(F_SOURCES ${kept})
  endwhile()
  add_executable(${F_NAME} EXCLUDE_FROM_ALL ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${F_INCLUDES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  add_dependencies(kivo_fuzzers ${F_NAME})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  # An input that runs 30 s is a hang; a tighter limit would report inputs
  # that a host loaded on every core merely held up.
  set(options -timeout=30 -rss_limit_mb=2048)
  add_test(NAME ${F_NAME}
           COMMAND ${F_NAME} -max_total_time=${F_SECONDS} ${options} ${corpus} ${F_SEEDS})
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
  if(F_SEEDS)
    add_test(NAME ${F_NAME}_seeds COMMAND ${F_NAME} -runs=0 ${options} ${F_SEEDS})
    set_tests_properties(${F_NAME}_seeds PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

# kivo_add_fuzz_seeds(NAME name SCRIPT generator.py [ARGS ...] [DEPENDS file-or-target ...])
# Seeds made at build time, before the fuzz targets run: the Python
# generator gets ARGS and then the folder BUILD/<name>, which it fills (it
# finds cmake/fuzz_seeds.py on its path). The fuzz targets name that
# folder, or folders inside it, in SEEDS.
function(kivo_add_fuzz_seeds)
  if(NOT TARGET kivo_fuzzers)
    return()
  endif()
  cmake_parse_arguments(S "" "NAME;SCRIPT" "ARGS;DEPENDS" ${ARGN})
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${S_NAME})
  add_custom_command(OUTPUT ${out}.made
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/cmake ${Python3_EXECUTABLE} ${S_SCRIPT}
            ${S_ARGS} ${out}
    COMMAND ${CMAKE_COMMAND} -E touch ${out}.made
    DEPENDS ${S_SCRIPT} ${S_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/fuzz_seeds.py
    COMMENT "Making the fuzz seeds ${S_NAME}")
  add_custom_target(${S_NAME} DEPENDS ${out}.made)
  add_dependencies(kivo_fuzzers ${S_NAME})
endfunction()

# kivo_add_probe_firmware(NAME name MANIFEST file SOURCES ... [LIBS ...])
# A test firmware for acceptance tests: the device's firmware whose start-up
# tables are the device's manifest plus MANIFEST (extra rows, typically a
# start hook in SOURCES), never part of the device's own firmware.
function(kivo_add_probe_firmware)
  cmake_parse_arguments(P "" "NAME;MANIFEST" "SOURCES;LIBS" ${ARGN})
  set(manifest ${PROJECT_SOURCE_DIR}/lib/firmware_applications_u5/applications.manifest)
  set(merged ${CMAKE_CURRENT_BINARY_DIR}/applications.manifest)
  set(tables ${CMAKE_CURRENT_BINARY_DIR}/applications.cpp)
  add_custom_command(
    OUTPUT ${tables}
    COMMAND python3 -c "import sys; open(sys.argv[3], 'w').write(open(sys.argv[1]).read() + open(sys.argv[2]).read())"
            ${manifest} ${P_MANIFEST} ${merged}
    COMMAND python3 ${PROJECT_SOURCE_DIR}/lib/firmware_applications_u5/gen_applications.py ${merged} ${tables}
    DEPENDS ${manifest} ${P_MANIFEST} ${PROJECT_SOURCE_DIR}/lib/firmware_applications_u5/gen_applications.py
    COMMENT "Generating the start-up tables of ${P_NAME}"
    VERBATIM)
  set(firmware_src ${PROJECT_SOURCE_DIR}/targets/m47/src)
  add_executable(${P_NAME} ${tables} ${P_SOURCES} ${firmware_src}/main.cpp ${firmware_src}/update_boot.cpp)
  target_include_directories(${P_NAME} PRIVATE ${firmware_src})
  target_link_libraries(${P_NAME} PRIVATE ${P_LIBS} firmware_applications $<TARGET_PROPERTY:kivo-firmware,LINK_LIBRARIES>)
  add_dependencies(${P_NAME} gui_assets desktop_assets kivo_assets kivo-card)
endfunction()
