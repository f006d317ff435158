# The SDK's internal headers (its hardware decoder on the platform without VideoCore), and an
# EGL window on an X display.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src)
target_link_libraries(${name} PRIVATE tovrin_omx PkgConfig::GLES2 PkgConfig::EGL PkgConfig::X11)
