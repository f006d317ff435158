# Test registration: every tests/*_test.cpp of a layer (or every *_test.cpp in DIR) becomes one GoogleTest executable whose
# cases are registered with ctest one by one. A file names its ctest labels on a line of its own:
#   // test-labels: integration threads
# (default "unit"). Labels: unit, integration (real sockets on loopback), e2e (whole processes),
# slow, and threads (also run under ThreadSanitizer). A line
#   // test-resource-lock: NAME
# keeps its cases from running at the same time as any other case that names NAME (e.g. a fixed
# port that every case binds).
include(CTest)
include(GoogleTest)
find_package(GTest REQUIRED)

# Cross builds run their tests through the emulator (ctest puts it before each test). Programs a
# test starts itself go through it too (TOVRIN_EMULATOR, see tests/support/program.h): the kernel
# may have no binfmt_misc entry for the target. Death tests fork without re-executing the binary
# ("fast"), since re-executing would bypass the emulator.
set(tovrin_test_emulator "")
set(tovrin_test_environment "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " tovrin_test_emulator)
  # Mesa's llvmpipe makes ARM code at run time that draws wrongly under qemu-arm (a texture comes
  # out in its first texel's colour); softpipe interprets and draws correctly.
  set(tovrin_test_environment GTEST_DEATH_TEST_STYLE=fast GALLIUM_DRIVER=softpipe)
endif()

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
    file(STRINGS ${file} lock_line REGEX "^// test-resource-lock:" LIMIT_COUNT 1)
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
    if(tovrin_test_emulator)
      target_compile_definitions(${name} PRIVATE TOVRIN_EMULATOR="${tovrin_test_emulator}")
    endif()
    # Cases are read from the source at configure time, so that the label list can be set on
    # each case as a proper list.
    gtest_add_tests(TARGET ${name} SOURCES ${file} TEST_LIST cases)
    set_tests_properties(${cases} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    if(lock_line)
      string(REGEX REPLACE "^// test-resource-lock:[ ]*" "" lock "${lock_line}")
      set_tests_properties(${cases} PROPERTIES RESOURCE_LOCK "${lock}")
    endif()
    if(tovrin_test_environment)
      set_tests_properties(${cases} PROPERTIES ENVIRONMENT "${tovrin_test_environment}")
    endif()
  endforeach()
endfunction()
