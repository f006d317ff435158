# The application's settings file, log sinks, hotkeys and gamepad maps.
add_library(tovrin_app_data STATIC
  ${CMAKE_CURRENT_LIST_DIR}/main/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window/hotkey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window/gpmap.cpp)
target_include_directories(tovrin_app_data PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/main
                                                  ${CMAKE_CURRENT_LIST_DIR}/window ${PROJECT_SOURCE_DIR}/sdk/include)
tovrin_target_defaults(tovrin_app_data)
target_link_libraries(tovrin_app_data PUBLIC vyr tovrin_sdk PkgConfig::SDL2)

tovrin_add_tests(DIR ${CMAKE_CURRENT_LIST_DIR}/main/tests LIBS tovrin_app_data tovrin_omx)
tovrin_add_tests(DIR ${CMAKE_CURRENT_LIST_DIR}/window/tests LIBS tovrin_app_data tovrin_omx)
