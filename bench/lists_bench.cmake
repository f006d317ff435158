# The computers page and the headless UI harness.
target_link_libraries(${name} PRIVATE tovrin_app_computers ${TOVRIN_APP_LIBS} tovrin_sdk tovrin_omx_standin PkgConfig::SDL2)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/app/ui)
