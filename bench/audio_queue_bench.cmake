# The SDK's internal headers, the application's playback thread (built only with the window parts),
# SDL and Opus.
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/src)
if(TARGET tovrin_audio_play)
  target_link_libraries(${name} PRIVATE tovrin_omx tovrin_audio_play PkgConfig::SDL2 PkgConfig::OPUS)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
