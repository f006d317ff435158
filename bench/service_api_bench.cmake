# The test certificates' header comes first, as the service has a certs.h of its own.
target_include_directories(service_api_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/service/src)
target_compile_definitions(service_api_bench PRIVATE TOVRIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
