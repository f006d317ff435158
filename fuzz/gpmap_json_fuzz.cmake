# The application's library, under whichever name the build gives it.
if(TARGET tovrin_app)
  target_link_libraries(${name} PRIVATE tovrin_app tovrin_omx)
else()
  target_link_libraries(${name} PRIVATE tovrin_app_data tovrin_omx)
endif()
