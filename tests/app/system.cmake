# System integration commands and the test transcription.
quillora_test(app_system_test LABEL unit
  SOURCES system_launch_test.cpp system_spawn_test.cpp system_test_transcription_test.cpp
  LIBS quillora_app)
