# The libraries the fuzz targets parse with, for the fuzz build only:
#   kivo_fuzz_cjson   cJSON (include <cjson/cJSON.h>)
#   kivo_fuzz_zlib    zlib (include <zlib.h>)
# By default both are built from their Debian source packages (fetched by
# tools/setup into KIVO_DEPS_DIR, the versions of the Debian 12 binaries that
# the normal build links, with Debian's patches applied) and instrumented like
# the targets, so that coverage guidance reaches past the parser into our
# code. KIVO_FUZZ_SOURCE_DEPS=OFF links the system's uninstrumented binaries
# instead (for comparison, or where the sources cannot be fetched).
option(KIVO_FUZZ_SOURCE_DEPS "Fuzz targets: build cJSON and zlib from their fetched sources, instrumented" ON)

set(KIVO_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)

if(NOT KIVO_FUZZ_SOURCE_DEPS)
  find_library(KIVO_FUZZ_SYSTEM_CJSON cjson REQUIRED)
  find_package(ZLIB REQUIRED)
  add_library(kivo_fuzz_cjson INTERFACE)
  target_link_libraries(kivo_fuzz_cjson INTERFACE ${KIVO_FUZZ_SYSTEM_CJSON})
  add_library(kivo_fuzz_zlib INTERFACE)
  target_link_libraries(kivo_fuzz_zlib INTERFACE ZLIB::ZLIB)
  return()
endif()

foreach(dep cjson zlib)
  if(NOT EXISTS ${KIVO_DEPS_DIR}/${dep}/.setup-stamp)
    message(FATAL_ERROR "The fuzz build needs the ${dep} sources in ${KIVO_DEPS_DIR}/${dep}: run tools/setup "
                        "(or configure with -DKIVO_FUZZ_SOURCE_DEPS=OFF to fuzz with the system's binary)")
  endif()
endforeach()

# cJSON: a patched copy in the build tree, redone when tools/setup unpacked
# another version. The Debian binary carries these patches (fixes of crashes
# in the parser among them), so the fuzzer must not stop at bugs the device
# does not have.
set(cjson_copy ${CMAKE_BINARY_DIR}/fuzz_deps/cjson)
file(READ ${KIVO_DEPS_DIR}/cjson/.setup-stamp cjson_stamp)
set(cjson_patched "")
if(EXISTS ${cjson_copy}/.patched)
  file(READ ${cjson_copy}/.patched cjson_patched)
endif()
if(NOT cjson_stamp STREQUAL cjson_patched)
  file(REMOVE_RECURSE ${cjson_copy})
  file(COPY ${KIVO_DEPS_DIR}/cjson/ DESTINATION ${cjson_copy}/src)
  set(series ${cjson_copy}/src/debian/patches/series)
  set(patches "")
  if(EXISTS ${series})
    file(STRINGS ${series} patches REGEX "^[^#]")
  endif()
  foreach(p IN LISTS patches)
    string(STRIP "${p}" p)
    execute_process(COMMAND patch -p1 -s -i debian/patches/${p} WORKING_DIRECTORY ${cjson_copy}/src
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cJSON: Debian patch ${p} does not apply")
    endif()
  endforeach()
  file(COPY ${cjson_copy}/src/cJSON.h DESTINATION ${cjson_copy}/include/cjson)
  file(WRITE ${cjson_copy}/.patched "${cjson_stamp}")
endif()
add_library(kivo_fuzz_cjson STATIC EXCLUDE_FROM_ALL ${cjson_copy}/src/cJSON.c)
target_include_directories(kivo_fuzz_cjson SYSTEM PUBLIC ${cjson_copy}/include)
target_compile_options(kivo_fuzz_cjson PRIVATE ${KIVO_FUZZ_FLAGS} -w)

# zlib: Debian's patches only touch its build files, so the unpacked tree
# serves as it is.
set(zlib_dir ${KIVO_DEPS_DIR}/zlib)
add_library(kivo_fuzz_zlib STATIC EXCLUDE_FROM_ALL
  ${zlib_dir}/adler32.c ${zlib_dir}/compress.c ${zlib_dir}/crc32.c ${zlib_dir}/deflate.c ${zlib_dir}/gzclose.c
  ${zlib_dir}/gzlib.c ${zlib_dir}/gzread.c ${zlib_dir}/gzwrite.c ${zlib_dir}/infback.c ${zlib_dir}/inffast.c
  ${zlib_dir}/inflate.c ${zlib_dir}/inftrees.c ${zlib_dir}/trees.c ${zlib_dir}/uncompr.c ${zlib_dir}/zutil.c)
target_include_directories(kivo_fuzz_zlib SYSTEM PUBLIC ${zlib_dir})
target_compile_definitions(kivo_fuzz_zlib PRIVATE HAVE_UNISTD_H HAVE_STDARG_H)
target_compile_options(kivo_fuzz_zlib PRIVATE ${KIVO_FUZZ_FLAGS} -w)
