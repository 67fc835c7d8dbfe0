/*
 * Starts the main window's test capture into AppState's slot while holding the slot's lock. The
 * slot is assigned only after start_microphone returns, so a start that throws leaves it empty. A
 * second start while a capture runs answers "null" without opening a new one.
 */
#include "app/commands/trial_recording.h"

#include <mutex>
#include <utility>

namespace quillora::app {

std::string start_test_recording(state::AppState& state, std::shared_ptr<platform::AudioCapture> capture) {
    std::lock_guard lock(state.test_recording_lock);
    if (state.test_recording) return "null";
    auto buffer = std::make_shared<audio::SampleBuffer>();
    audio::Microphone microphone = audio::start_microphone(std::move(capture), audio::test_recording_sink(buffer));
    state.test_recording = std::make_shared<state::TestRecording>(state::TestRecording{std::move(microphone), std::move(buffer)});
    return "null";
}

}  // namespace quillora::app
