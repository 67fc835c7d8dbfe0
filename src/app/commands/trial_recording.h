#pragma once
// The main window's test capture: start_test_recording puts a running capture
// into AppState's test_recording slot, stop_test_recording takes it out,
// releases it and transcribes what it gathered.

#include "platform/audio_capture.h"
#include "state/app_state.h"

#include <memory>
#include <string>

namespace quillora::app {

// The command body: fills the empty slot with a new capture and answers
// "null"; a capture already in the slot goes on unchanged. Throws the
// microphone's start error (the slot stays empty). The slot's lock is held
// while the microphone starts.
std::string start_test_recording(state::AppState& state, std::shared_ptr<platform::AudioCapture> capture);

}  // namespace quillora::app
