/*
 * Ends a test recording and turns it into the answer the page shows. stop_test_recording empties
 * the AppState slot under its lock, releases the capture and swaps out the gathered samples. It
 * then transcribes with a copy of the settings and applies the dictionary, timing both steps with
 * the injectable clock. test_transcription_json writes the result as one JSON object.
 */
#include "app/commands/trial_transcription.h"

#include "app/commands/trial_recording.h"
#include "common/json.h"
#include "settings/dictionary.h"

#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quillora::app {

std::string test_transcription_json(const TestTranscription& result) {
    common::JsonWriter w;
    w.begin_object();
    w.key("text");
    w.string(result.text);
    w.key("audio_secs");
    w.f32(result.audio_secs);
    w.key("transcribe_ms");
    w.uint(result.transcribe_ms);
    w.end_object();
    return w.take();
}

TestTranscription stop_test_recording(const TestTranscriptionServices& services,
                                      const std::optional<std::string>& model) {
    std::shared_ptr<state::TestRecording> test;
    {
        std::lock_guard lock(services.state.test_recording_lock);
        // Taking the slot leaves it empty, so a second stop answers "Not recording", and a new
        // start can begin while this one is still transcribing.
        test = std::exchange(services.state.test_recording, nullptr);
    }
    if (!test) throw std::runtime_error("Not recording");

    // Released before the samples are taken: the release waits for the
    // capture thread, so the buffer then holds every chunk.
    { audio::Microphone released = std::move(test->microphone); }
    std::vector<float> samples;
    {
        std::lock_guard lock(test->buffer->lock);
        samples.swap(test->buffer->samples);
    }
    test.reset();

    settings::Settings settings = services.state.settings_snapshot();
    if (model && !model->empty()) {
        if (!services.model_present(*model)) throw std::runtime_error("Download this model first");
        // Only this copy changes: the chosen model is forced through the local provider, and the
        // saved settings stay as they were.
        settings.stt_provider = settings::SttProvider::local;
        settings.local_model = *model;
    }

    const auto start = services.now();
    std::string text = services.transcribe(settings, samples);
    text = settings::apply_dictionary(settings, text).text;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(services.now() - start).count();

    TestTranscription result;
    result.text = std::move(text);
    // Samples count at 16000 per second, so 32000 samples give 2.0 seconds.
    result.audio_secs = static_cast<float>(samples.size()) / 16000.0f;
    // An elapsed time of zero or less stays 0; anything above the 32-bit maximum is clamped to it.
    if (elapsed > 0)
        result.transcribe_ms = static_cast<std::uint32_t>(
            std::min<long long>(elapsed, std::numeric_limits<std::uint32_t>::max()));
    return result;
}

}  // namespace quillora::app
