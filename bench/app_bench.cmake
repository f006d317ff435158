# The whole client through its launcher on a private Xvfb, beside a bare SDL + GLES2 loop; the
# allocation counter is preloaded into both.
add_library(app_alloc_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/app_alloc_shim.cpp)
target_link_libraries(app_alloc_shim PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
target_link_libraries(${name} PRIVATE PkgConfig::SDL2 PkgConfig::GLES2 PkgConfig::X11 PkgConfig::XEXT)
target_compile_definitions(${name} PRIVATE TOVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                           TOVRIN_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                           TOVRIN_ALLOC_SHIM="$<TARGET_FILE:app_alloc_shim>")
add_dependencies(${name} tovrin-launcher tovrin app_alloc_shim)
