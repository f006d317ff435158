# The root window headless and on a GL ES 2.0 window.
target_link_libraries(${name} PRIVATE tovrin_app_root tovrin_app_login tovrin_app_overlay tovrin_app_guests
  tovrin_app_computers tovrin_app_settings tovrin_app_console ${TOVRIN_APP_LIBS} tovrin_sdk tovrin_omx_standin
  PkgConfig::SDL2)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/app/ui ${PROJECT_SOURCE_DIR}/src/app/component)
