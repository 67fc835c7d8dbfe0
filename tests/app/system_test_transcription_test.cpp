// The end of a test recording: the slot, the capture's release, the model
// rule, the settings copy, the numbers of the answer, and the command's
// argument and JSON forms. The capture is a scripted layer that delivers a
// fixed recording as soon as its stream starts.

#include "app/commands/system_commands.h"
#include "app/commands/trial_recording.h"
#include "app/commands/trial_transcription.h"
#include "common/files.h"
#include "common/json.h"
#include "local_stt/engine.h"
#include "platform/linux/system/posix_spawner.h"
#include "platform/linux/system/xdg_autostart.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;

// A 16 kHz mono F32 device whose every stream delivers `recording` once, on
// start. Counts streams opened and still alive.
class ScriptedCapture : public platform::AudioCapture {
public:
    // The recording is kept once and every stream created from this capture delivers the same
    // samples.
    explicit ScriptedCapture(std::vector<float> recording) : recording_(std::move(recording)) {}

    // Each call hands out a fresh Device bound to this capture, so the counters cover streams from
    // every device.
    std::unique_ptr<platform::CaptureDevice> default_input_device() override {
        return std::make_unique<Device>(*this);
    }
    // opened counts every Stream ever built; alive drops in the Stream destructor, so it reads
    // zero once all streams are released.
    int opened() const { return opened_; }
    int alive() const { return alive_; }

private:
    class Stream : public platform::CaptureStream {
    public:
        Stream(ScriptedCapture& owner, platform::DataCallback on_data) : owner_(owner), on_data_(std::move(on_data)) {
            ++owner_.opened_;
            ++owner_.alive_;
        }
        ~Stream() override { --owner_.alive_; }
        // Delivers the whole recording in one call inside start; an empty recording makes no call,
        // which is how the stopped-at-once row reaches the transcription with zero samples.
        void start() override {
            if (!owner_.recording_.empty()) on_data_(std::span<const float>(owner_.recording_));
        }

    private:
        ScriptedCapture& owner_;
        platform::DataCallback on_data_;
    };
    class Device : public platform::CaptureDevice {
    public:
        explicit Device(ScriptedCapture& owner) : owner_(owner) {}
        // A 16 kHz mono F32 format keeps the sample count unchanged through the capture path, so
        // the count seen by the transcription equals the recorded count in each row.
        platform::InputFormat default_input_format() override { return {1, 16000, platform::SampleFormat::F32}; }
        std::unique_ptr<platform::CaptureStream> open_input_stream(const platform::StreamConfig&, platform::SampleFormat,
                                                                   platform::DataCallback on_data,
                                                                   platform::ErrorCallback) override {
            // The requested config, format and error callback are ignored; only the data callback
            // is kept.
            return std::make_unique<Stream>(owner_, std::move(on_data));
        }

    private:
        ScriptedCapture& owner_;
    };

    std::vector<float> recording_;
    // Atomic, so reads and updates of the counters from different threads are well defined.
    std::atomic<int> opened_{0};
    std::atomic<int> alive_{0};
};

// What the transcription was handed.
struct Seen {
    settings::SttProvider provider{};
    std::string local_model;
    std::size_t samples = 0;
};

TEST(StopTestRecording, EdgeCases) {
    // Audio seconds are recorded samples over 16000: 40000 gives 2.5, 16000 gives 1.0 and 0 gives
    // 0.0; the error rows leave provider, local model and seconds unused.
    const struct Row {
        const char* name;
        int starts;
        std::size_t recorded;
        std::optional<std::string> model;
        bool transcription_fails;
        const char* error;  // nullptr: answers a transcription
        settings::SttProvider provider;
        const char* local_model;
        float audio_secs;
    } rows[] = {
        {"own engine without a model", 1, 40000, std::nullopt, false, nullptr, settings::SttProvider::sarvam, "auto", 2.5f},
        {"empty model is no model", 1, 40000, "", false, nullptr, settings::SttProvider::sarvam, "auto", 2.5f},
        {"second start keeps the first capture", 2, 40000, std::nullopt, false, nullptr, settings::SttProvider::sarvam,
         "auto", 2.5f},
        {"stopped at once still transcribes", 1, 0, std::nullopt, false, nullptr, settings::SttProvider::sarvam, "auto",
         0.0f},
        {"downloaded model runs on the device", 1, 16000, "custom", false, nullptr, settings::SttProvider::local,
         "custom", 1.0f},
        {"model not downloaded", 1, 16000, "small", false, "Download this model first", {}, "", 0.0f},
        {"transcription fails", 1, 16000, std::nullopt, true, "Can't reach Quillora Ultra.", {}, "", 0.0f},
        {"nothing started", 0, 16000, std::nullopt, false, "Not recording", {}, "", 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every sample is 0.25; the checks depend only on how many arrive.
        auto capture = std::make_shared<ScriptedCapture>(std::vector<float>(row.recorded, 0.25f));
        state::AppState state;
        // The live settings' replacement must reach the answer, turning the transcript "hello
        // quill ora" into the expected text.
        state.settings.replacements = {{"quill ora", "Quillora"}};

        // A fake clock starting at the steady_clock epoch; only the two callbacks move it, so
        // transcribe_ms is exactly what is added during the transcription call.
        auto clock = std::chrono::steady_clock::time_point{};
        std::optional<Seen> seen;
        TestTranscriptionServices services{
            .state = state,
            .model_present =
                [&](std::string_view id) {
                    clock += 500ms;  // not part of transcribe_ms
                    return id == "custom";
                },
            .transcribe =
                [&](const settings::Settings& s, std::span<const float> samples) {
                    // The capture is released before the samples are taken.
                    EXPECT_EQ(capture->alive(), 0);
                    // Records the settings copy and sample count handed over, which the rows
                    // compare with the expected provider and model.
                    seen = Seen{s.stt_provider, s.local_model, samples.size()};
                    // The only advance inside transcription, so transcribe_ms must come out as
                    // 1234 while the 500 ms of the model check stays outside it.
                    clock += 1234ms;
                    if (row.transcription_fails) throw std::runtime_error("Can't reach Quillora Ultra.");
                    return std::string("hello quill ora");
                },
            .now = [&] { return clock; },
        };

        // A second start while recording still answers "null" but opens no second stream, as the
        // opened count shows.
        for (int i = 0; i < row.starts; ++i) EXPECT_EQ(start_test_recording(state, capture), "null");
        EXPECT_EQ(capture->opened(), row.starts > 0 ? 1 : 0);

        if (row.error) {
            try {
                // Each error row must throw runtime_error with exactly its text; a returned result
                // is a failure.
                stop_test_recording(services, row.model);
                ADD_FAILURE() << "answered a transcription";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), row.error);
            }
            // A model that is not present is refused before any transcription; the
            // failing-transcription row does reach transcribe, so seen is checked only here.
            if (std::string_view(row.error) == "Download this model first") {
                EXPECT_FALSE(seen);
            }
        } else {
            // With no model or an empty one the copy keeps sarvam and "auto"; with "custom", which
            // model_present accepts, it switches to local with that model.
            const TestTranscription result = stop_test_recording(services, row.model);
            ASSERT_TRUE(seen);
            EXPECT_EQ(seen->provider, row.provider);
            EXPECT_EQ(seen->local_model, row.local_model);
            EXPECT_EQ(seen->samples, row.recorded);
            EXPECT_EQ(result.text, "hello Quillora");
            EXPECT_EQ(result.audio_secs, row.audio_secs);
            EXPECT_EQ(result.transcribe_ms, 1234u);
        }

        // The test is over whatever the answer was, and nothing keeps capturing.
        EXPECT_EQ(capture->alive(), 0);
        // The slot is empty after every row, success or error, so a repeated stop must answer "Not
        // recording".
        EXPECT_FALSE(state.test_recording);
        try {
            stop_test_recording(services, row.model);
            ADD_FAILURE() << "a second stop answered a transcription";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Not recording");
        }
        // Only the copy changed.
        EXPECT_EQ(state.settings.stt_provider, settings::SttProvider::sarvam);
        EXPECT_EQ(state.settings.local_model, "auto");
    }
}

// Keys come out as text, audio_secs, transcribe_ms in that order; quotes in text are escaped,
// whole seconds keep ".0", a non-finite value becomes null and transcribe_ms reaches 4294967295,
// the largest 32-bit unsigned value.
TEST(TestTranscriptionJson, KeysInOrderAndFloatForms) {
    EXPECT_EQ(test_transcription_json({"a \"b\"", 2.5f, 1234}), R"({"text":"a \"b\"","audio_secs":2.5,"transcribe_ms":1234})");
    EXPECT_EQ(test_transcription_json({"", 0.0f, 0}), R"({"text":"","audio_secs":0.0,"transcribe_ms":0})");
    EXPECT_EQ(test_transcription_json({"", std::numeric_limits<float>::infinity(), 4294967295u}),
              R"({"text":"","audio_secs":null,"transcribe_ms":4294967295})");
}

// The registered command: the optional `model` argument, the model-id check
// of the on-device engine, batch transcription and the JSON answer.
class StopCommand : public ::testing::Test {
protected:
    // The models directory gets ggml-custom.bin and a file reachable through the name
    // ggml-../x.bin; only the first may count as a downloaded model.
    StopCommand() {
        local_.set_models_dir(models_.path());
        // "ggml-../x.bin" would reach this file if the id were not checked.
        std::filesystem::create_directories(models_.path() / "ggml-..");
        common::write_file_atomic(models_.path() / "ggml-.." / "x.bin", "model");
        common::write_file_atomic(models_.path() / "ggml-custom.bin", "model");
        register_system_commands(
            table_, runtime_, state_, capture_, std::make_shared<platform::posix::PosixSpawner>(), local_,
            [this](std::vector<float> samples, const settings::Settings& s, const common::CancelToken&) {
                std::lock_guard lock(m_);
                calls_.push_back({s.stt_provider, s.local_model, samples.size()});
                return std::string(" hi ");
            },
            std::make_shared<platform::xdg::XdgAutostart>());
    }

    // Dispatches the command and waits up to 10 s; the promise is shared so the Responder stays
    // valid even if it answers after this call has given up.
    std::pair<bool, std::string> call(std::string_view args) {
        auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto answer = promise->get_future();
        table_.dispatch("stop_test_recording", common::parse_json(args),
                        Responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); }));
        // A timeout becomes a failed answer instead of blocking the test.
        if (answer.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
        return answer.get();
    }
    std::vector<Seen> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }

    test::TempDir models_;
    // 40000 samples of 0.5 delivered on start, which is 2.5 seconds at 16 kHz.
    std::shared_ptr<ScriptedCapture> capture_ = std::make_shared<ScriptedCapture>(std::vector<float>(40000, 0.5f));
    common::Runtime runtime_{2, 2};
    state::AppState state_;
    local_stt::LocalStt local_{nullptr};
    CommandTable table_;
    std::mutex m_;
    std::vector<Seen> calls_;
};

TEST_F(StopCommand, ArgumentsAndAnswers) {
    // The wrong type is refused before the test is touched.
    start_test_recording(state_, capture_);
    // A number for model fails argument parsing, and the recording is left in place for the next
    // call.
    auto [ok, text] = call(R"({"model":5})");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(text.starts_with("invalid args `model` for command `stop_test_recording`: ")) << text;
    EXPECT_TRUE(state_.test_recording);

    // null is no model: the user's engine. The chunk's text is joined trimmed.
    std::tie(ok, text) = call(R"({"model":null})");
    EXPECT_TRUE(ok) << text;
    const auto answer = common::parse_json(text);
    // Only the part before transcribe_ms is compared, since that value depends on real time.
    EXPECT_EQ(text.substr(0, text.find(",\"transcribe_ms\":")), R"({"text":"hi","audio_secs":2.5)");
    EXPECT_TRUE(answer.find("transcribe_ms") != nullptr);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].provider, settings::SttProvider::sarvam);
    EXPECT_EQ(calls()[0].samples, 40000u);

    // The previous stop ended the recording, so an empty argument object finds nothing to stop.
    EXPECT_EQ(call(R"({})"), std::make_pair(false, std::string("Not recording")));

    // A path-like id is no model of ours, even with a file where it points.
    start_test_recording(state_, capture_);
    // "../x" would name the existing ggml-../x.bin, yet the answer is that the model is missing;
    // that failed stop still ends the recording, as the next call shows.
    EXPECT_EQ(call(R"({"model":"../x"})"), std::make_pair(false, std::string("Download this model first")));
    EXPECT_EQ(call(R"({"model":"../x"})"), std::make_pair(false, std::string("Not recording")));

    start_test_recording(state_, capture_);
    // ggml-custom.bin exists, so the on-device engine is chosen with model "custom".
    std::tie(ok, text) = call(R"({"model":"custom"})");
    EXPECT_TRUE(ok) << text;
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].provider, settings::SttProvider::local);
    EXPECT_EQ(calls()[1].local_model, "custom");
    // After three stops no stream is left open.
    EXPECT_EQ(capture_->alive(), 0);
}

}  // namespace
}  // namespace quillora::app
