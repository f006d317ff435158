# The probe library (SDK pair helpers) and the SDK's internal signalling and NAT headers.
target_link_libraries(${name} PRIVATE tovrin_probe)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src)
# The in-process service's test certificates live in the build tree.
target_compile_definitions(${name} PRIVATE TOVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                           TOVRIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
