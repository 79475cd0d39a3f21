# Settings files: flat JSON configuration files (json_config) and the
# setting provider's versioned documents. A library of its own because it
# needs the storage client, which the rest of the toolbox does not.
find_path(KIVO_CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
find_library(KIVO_CJSON_LIBRARY cjson REQUIRED)

add_library(toolbox_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_config_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setting_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setting_provider_document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/brightness_setting.cpp
)
# Users include "toolbox/json_config.h" and "toolbox/setting_provider.h";
# migrations edit the document with cJSON.
target_include_directories(toolbox_settings PUBLIC ${CMAKE_CURRENT_LIST_DIR}/.. ${KIVO_CJSON_INCLUDE_DIR})
target_compile_features(toolbox_settings PUBLIC cxx_std_20)
target_link_libraries(toolbox_settings PUBLIC zelk_core storage ${KIVO_CJSON_LIBRARY})
