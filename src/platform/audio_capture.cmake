# Audio capture: the interface in audio_capture.h, PulseAudio underneath.
pkg_check_modules(QUILLORA_PULSE REQUIRED IMPORTED_TARGET libpulse)
add_library(quillora_audio_capture STATIC ${CMAKE_CURRENT_LIST_DIR}/linux/audio/pulse_capture.cpp)
target_link_libraries(quillora_audio_capture PUBLIC quillora_platform PRIVATE PkgConfig::QUILLORA_PULSE)
