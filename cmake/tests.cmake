# Test registration: every tests/*_test.cpp of a layer (or every *_test.cpp in DIR) becomes one GoogleTest executable whose
# cases are registered with ctest one by one. A file names its ctest labels on a line of its own:
#   // test-labels: integration threads
# (default "unit"). Labels: unit, integration (real sockets on loopback), e2e (whole processes),
# slow, and threads (also run under ThreadSanitizer).
include(CTest)
include(GoogleTest)
find_package(GTest REQUIRED)

function(tovrin_add_tests)
  cmake_parse_arguments(T "" "DIR" "LIBS;SOURCES;INCLUDES" ${ARGN})
  if(NOT TOVRIN_TESTS)
    return()
  endif()
  if(NOT T_DIR)
    set(T_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB test_files CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  foreach(file ${test_files})
    get_filename_component(name ${file} NAME_WE)
    file(STRINGS ${file} label_line REGEX "^// test-labels:" LIMIT_COUNT 1)
    set(labels unit)
    if(label_line)
      string(REGEX REPLACE "^// test-labels:[ ]*" "" labels "${label_line}")
      separate_arguments(labels UNIX_COMMAND "${labels}")
    endif()
    if(TOVRIN_SANITIZE STREQUAL "thread" AND NOT "threads" IN_LIST labels)
      continue()
    endif()
    add_executable(${name} ${file} ${T_SOURCES})
    tovrin_target_defaults(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${name} PRIVATE ${T_INCLUDES} ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_definitions(${name} PRIVATE TOVRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               TOVRIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # Cases are read from the source at configure time, so that the label list can be set on
    # each case as a proper list.
    gtest_add_tests(TARGET ${name} SOURCES ${file} TEST_LIST cases)
    set_tests_properties(${cases} PROPERTIES LABELS "${labels}" TIMEOUT 600)
  endforeach()
endfunction()
