# Reaches the library's tuning record to shrink the header buffer (see the target).
target_include_directories(http_chunked_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tarsk/src)
