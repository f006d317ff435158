# The API handlers are internal to the service.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/service/src)
