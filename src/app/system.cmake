# System integration commands and the test transcription.
target_sources(quillora_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/system_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_launch_at_login.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_spawn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_transcription.cpp)
target_link_libraries(quillora_app PUBLIC
  quillora_audio quillora_controller quillora_local_stt quillora_stream quillora_settings)
