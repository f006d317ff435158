target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src)
target_link_libraries(${name} PRIVATE PkgConfig::OPUS)
