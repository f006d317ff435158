# tovrin-host's pattern and the SDK's encoder (internal header), the probe library, libavcodec's
# decoder for the local floor, and tovrin-host itself for the memory figures.
if(TARGET tovrin_host_lib)
  target_link_libraries(${name} PRIVATE tovrin_probe tovrin_host_lib PkgConfig::LIBAV)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src)
  target_compile_definitions(${name} PRIVATE TOVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             TOVRIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(${name} tovrin-host)
else()
  # No tovrin-host in this build (no X11 side): the benchmark is left out.
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
