target_link_libraries(${name} PRIVATE tovrin_app_data tovrin_omx)
