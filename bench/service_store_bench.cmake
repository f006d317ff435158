# The storage interface and the digest of session ids live with the service's sources.
target_include_directories(service_store_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${PROJECT_SOURCE_DIR}/service/src)
