# The guest message handler is internal to the SDK.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src)
