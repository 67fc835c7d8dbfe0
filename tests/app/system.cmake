# System integration commands and the test transcription.
quillora_test(app_system_test LABEL unit
  SOURCES system_launch_test.cpp system_spawn_test.cpp system_test_transcription_test.cpp
  LIBS quillora_app)

# The microphone probe against the private PulseAudio; these tests switch the
# server's default source.
quillora_test(app_system_probe_test LABEL desktop TIMEOUT 60
  SOURCES system_probe_test.cpp
  LIBS quillora_app quillora_audio_capture LOCKS pulse_default_source)

# One whole test transcription: spoken audio through PulseAudio to the fake
# backend.
quillora_test(app_system_speech_test LABEL desktop TIMEOUT 90
  SOURCES system_test_transcription_speech_test.cpp
  LIBS quillora_app quillora_audio_capture quillora_fake_backend LOCKS pulse_default_source)
