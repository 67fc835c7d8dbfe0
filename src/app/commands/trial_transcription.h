#pragma once
// The main window's test transcription: the end of a test recording, its
// samples transcribed with a given on-device model or the user's own engine,
// and the text answered with the audio length and the time it took. Nothing
// is pasted or recorded and the saved settings do not change.

#include "settings/settings.h"
#include "state/app_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillora::app {

// The answer of stop_test_recording.
struct TestTranscription {
    std::string text;
    float audio_secs = 0.0f;
    std::uint32_t transcribe_ms = 0;
};

// Compact JSON: `text`, `audio_secs` (null when not finite), `transcribe_ms`.
std::string test_transcription_json(const TestTranscription& result);

// What stop_test_recording reaches.
struct TestTranscriptionServices {
    state::AppState& state;
    // Whether the model file of an id is downloaded; false for an id that may
    // not name a file (LocalStt::model_file_present).
    std::function<bool(std::string_view id)> model_present;
    // The whole recording as text with the given settings (batch_transcribe).
    std::function<std::string(const settings::Settings& settings, std::span<const float> samples)> transcribe;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Ends the running test recording and transcribes it. `model`: an on-device
// model id; nullopt or "" uses the user's engine. Throws std::runtime_error
// "Not recording" (no test runs), "Download this model first", or the
// transcription's own error. Every answer but "Not recording" ends the test.
// Blocks: releases the capture and waits for the transcription.
TestTranscription stop_test_recording(const TestTranscriptionServices& services,
                                      const std::optional<std::string>& model);

}  // namespace quillora::app
