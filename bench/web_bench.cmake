target_link_libraries(web_bench PRIVATE tovrin_web)
target_include_directories(web_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(web_bench PRIVATE TOVRIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
