# Toolbox routines that touch storage or need mbedTLS: the directory walker,
# the file forms of CRC-32, MD5 and SHA-256, and the recursive folder maker.
# They live in their own library so that `toolbox` itself links only the
# runtime core (storage, and what links it, use `toolbox`).

# mbedTLS (mbedtls_crypto) is built from targets/m47/mbedtls.

add_library(toolbox_files STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dir_walk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc32_calc_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md5_calc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha256_calc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_storage.cpp
)
target_include_directories(toolbox_files PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(toolbox_files PUBLIC toolbox storage PRIVATE mbedtls_crypto)
