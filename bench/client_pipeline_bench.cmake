# The relay, the decoder clips and the SDK's internal headers.
target_link_libraries(${name} PRIVATE tovrin_testsupport tovrin_omx_standin PkgConfig::OPUS PkgConfig::LIBAV)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src ${PROJECT_SOURCE_DIR}/sdk/tests)
