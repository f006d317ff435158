# ENet as the reference transport; the relay and the SDK's internal DRU header.
if(NOT TARGET PkgConfig::ENET)
  pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
endif()
target_link_libraries(${name} PRIVATE PkgConfig::ENET tovrin_testsupport)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src)
