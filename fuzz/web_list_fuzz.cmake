target_link_libraries(${name} PRIVATE tovrin_web)
