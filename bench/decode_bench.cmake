target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src ${PROJECT_SOURCE_DIR}/sdk/tests)
target_link_libraries(${name} PRIVATE tovrin_omx PkgConfig::LIBAV)
