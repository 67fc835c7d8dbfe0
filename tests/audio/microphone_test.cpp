// Starting and releasing a capture against a scripted capture layer, and the
// level meter with an injected sleep.

#include "audio/microphone.h"

#include "support/recording_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quillora::audio {
namespace {

using platform::SampleFormat;

// A stream whose "capture thread" is a thread of the test: it delivers one
// buffer whenever deliver() asks, and the error callback on fail().
struct FakeStream;

// Its first fields choose which step of the fake layer fails; the rest record what the capture
// did, with stream and stream_released changed under lock.
struct Script {
    bool no_device = false;
    bool lookup_throws = false;
    bool lookup_throws_non_std = false;
    std::optional<std::string> format_error;
    // The default device is stereo at 48 kHz in F32.
    platform::InputFormat format{2, 48000, SampleFormat::F32};
    std::optional<std::string> open_error;
    std::optional<std::string> start_error;

    // Filled in as the capture runs.
    std::mutex lock;
    std::condition_variable changed;
    FakeStream* stream = nullptr;
    bool stream_released = false;
    platform::StreamConfig opened_config{};
    SampleFormat opened_format{};
};

struct FakeStream : platform::CaptureStream {
    FakeStream(Script& s, platform::DataCallback d, platform::ErrorCallback e)
        : script(s), on_data(std::move(d)), on_error(std::move(e)) {}
    // Stops and joins the delivery thread before clearing the script's pointer, so no data
    // callback runs once the stream is gone.
    ~FakeStream() override {
        thread_stop = true;
        if (thread.joinable()) thread.join();
        std::lock_guard lock(script.lock);
        script.stream = nullptr;
        script.stream_released = true;
        script.changed.notify_all();
    }
    // A scripted start error throws before any thread starts, so script.stream stays null.
    void start() override {
        if (script.start_error) throw std::runtime_error(*script.start_error);
        // Like a real device: buffers of silence keep coming until the
        // stream is released.
        thread = std::thread([this] {
            // 960 samples of silence every millisecond until the stream is released.
            const std::vector<float> silence(960, 0.0f);
            while (!thread_stop) {
                on_data(platform::InputSamples(std::span<const float>(silence)));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // The stream is published under the lock only after its thread runs, so a non-null pointer
        // means a started stream.
        std::lock_guard lock(script.lock);
        script.stream = this;
        script.changed.notify_all();
    }

    Script& script;
    platform::DataCallback on_data;
    platform::ErrorCallback on_error;
    std::atomic<bool> thread_stop{false};
    std::thread thread;
};

struct FakeDevice : platform::CaptureDevice {
    explicit FakeDevice(Script& s) : script(s) {}
    platform::InputFormat default_input_format() override {
        if (script.format_error) throw std::runtime_error(*script.format_error);
        return script.format;
    }
    std::unique_ptr<platform::CaptureStream> open_input_stream(const platform::StreamConfig& config,
                                                               SampleFormat format, platform::DataCallback on_data,
                                                               platform::ErrorCallback on_error) override {
        if (script.open_error) throw std::runtime_error(*script.open_error);
        // Kept for the format test, which reads them after the stream is released.
        script.opened_config = config;
        script.opened_format = format;
        return std::make_unique<FakeStream>(script, std::move(on_data), std::move(on_error));
    }
    Script& script;
};

struct FakeCapture : platform::AudioCapture {
    explicit FakeCapture(Script& s) : script(s) {}
    std::unique_ptr<platform::CaptureDevice> default_input_device() override {
        // An int exception models a failure that carries no error text.
        if (script.lookup_throws_non_std) throw 42;
        if (script.lookup_throws) throw std::runtime_error("connection refused");
        if (script.no_device) return nullptr;
        return std::make_unique<FakeDevice>(script);
    }
    Script& script;
};

// A sink that counts its calls and lets the test see when it was destroyed.
struct CountingSink {
    // The sink lambdas share this counter, so alive expires only when the counter here and every
    // sink copy are gone.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> alive = calls;
    SampleSink sink() const {
        return [calls = calls](std::span<const float>) { ++*calls; };
    }
};

// Starts with a counting sink and returns the error text or "(started)"; after the test drops its
// own counter, the sink must already be destroyed and no stream registered.
std::string start_error(Script& script) {
    CountingSink counter;
    SampleSink sink = counter.sink();
    std::string text = "(started)";
    try {
        start_microphone(std::make_shared<FakeCapture>(script), std::move(sink));
    } catch (const std::exception& e) {
        text = e.what();
    }
    counter.calls.reset();
    EXPECT_TRUE(counter.alive.expired()) << text << ": the sink outlived the failed start";
    EXPECT_EQ(script.stream, nullptr) << text;
    return text;
}

TEST(StartMicrophone, FailuresAnswerTheirTextsAndReleaseEverything) {
    struct Case {
        const char* name;
        void (*prepare)(Script&);
        std::string error;
    };
    // Every failure gets the "Microphone error: " prefix; a failed lookup reads the same as no
    // device, U8, I24 and F64 are refused by name, and a non-std exception gives the thread text.
    const std::vector<Case> cases = {
        {"no device", [](Script& s) { s.no_device = true; }, "Microphone error: no microphone found"},
        {"device lookup fails", [](Script& s) { s.lookup_throws = true; }, "Microphone error: no microphone found"},
        {"format unreadable", [](Script& s) { s.format_error = "format query failed"; },
         "Microphone error: format query failed"},
        {"U8", [](Script& s) { s.format.format = SampleFormat::U8; },
         "Microphone error: unsupported microphone sample format U8"},
        {"I24", [](Script& s) { s.format.format = SampleFormat::I24; },
         "Microphone error: unsupported microphone sample format I24"},
        {"F64", [](Script& s) { s.format.format = SampleFormat::F64; },
         "Microphone error: unsupported microphone sample format F64"},
        {"open fails", [](Script& s) { s.open_error = "stream refused"; }, "Microphone error: stream refused"},
        {"start fails", [](Script& s) { s.start_error = "device busy"; }, "Microphone error: device busy"},
        {"thread ends without a report", [](Script& s) { s.lookup_throws_non_std = true; },
         "Microphone thread exited unexpectedly"},
    };
    for (const Case& k : cases) {
        Script script;
        k.prepare(script);
        EXPECT_EQ(start_error(script), k.error) << k.name;
    }
}

// Even when start throws after the stream was opened, the stream is destroyed.
TEST(StartMicrophone, StartFailureReleasesTheOpenedStream) {
    Script script;
    script.start_error = "device busy";
    start_error(script);
    EXPECT_TRUE(script.stream_released);
}

TEST(StartMicrophone, OpensTheDeviceFormatForEachAcceptedFormat) {
    // Each of these formats starts, and the stream is opened with the device's own channel count,
    // rate and format.
    for (SampleFormat format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::U16}) {
        Script script;
        script.format = {3, 44100, format};
        {
            Microphone mic = start_microphone(std::make_shared<FakeCapture>(script), [](std::span<const float>) {});
            EXPECT_NE(script.stream, nullptr) << "running when start_microphone returns";
        }
        EXPECT_EQ(script.opened_format, format);
        EXPECT_EQ(script.opened_config.channels, 3);
        EXPECT_EQ(script.opened_config.sample_rate, 44100u);
    }
}

TEST(StartMicrophone, ReleaseStopsTheStreamAndTheSinkIsNeverCalledAgain) {
    Script script;
    CountingSink counter;
    SampleSink sink = counter.sink();
    // Keeps a local reference and drops the CountingSink's, so only this local and the sink inside
    // the capture hold the counter.
    auto calls = counter.calls;
    counter.calls.reset();
    std::shared_ptr<LevelCell> level;
    {
        Microphone mic = start_microphone(std::make_shared<FakeCapture>(script), std::move(sink));
        // Keeps the level cell so its use count can be checked after release.
        level = mic.level();
        while (calls->load() < 3) std::this_thread::yield();
        // Silence at 48 kHz has the level 0.0 (the cell starts at 0.0 too).
        EXPECT_EQ(level->load(), 0.0f);
        EXPECT_FALSE(counter.alive.expired());
    }
    EXPECT_TRUE(script.stream_released);
    // Read after release; with the thread joined, this count cannot grow.
    const int after_release = calls->load();
    calls.reset();
    // The sink was destroyed with the stream, so nothing can call it now.
    EXPECT_TRUE(counter.alive.expired());
    EXPECT_GE(after_release, 3);
    // Only this test's copy of the level cell remains.
    EXPECT_EQ(level.use_count(), 1) << "the capture let go of its level cell";
}

TEST(StartMicrophone, StreamFailureIsLoggedAndReleaseStillReturns) {
    Script script;
    {
        Microphone mic = start_microphone(std::make_shared<FakeCapture>(script), [](std::span<const float>) {});
        // Captures stderr around the error callback to compare the log line exactly.
        testing::internal::CaptureStderr();
        {
            std::lock_guard lock(script.lock);
            // Raised from the test thread while holding the script lock, so the stream pointer
            // cannot be cleared meanwhile.
            script.stream->on_error("device unplugged");
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[audio] stream error: device unplugged\n");
    }
    EXPECT_TRUE(script.stream_released);
}

// Runs level_meter_thread on the calling thread with a scripted sleep that records each duration
// and calls between with its count, letting the test change the level or stop between emissions.
struct ScriptedMeter {
    std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<LevelCell> level = std::make_shared<LevelCell>();
    std::vector<std::chrono::milliseconds> sleeps;

    // Runs the meter; `between(n)` runs at the n-th sleep (from 1).
    template <class Between>
    void run(Between between) {
        level_meter_thread(events, stop, level, [&](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            between(sleeps.size());
        });
    }
    // Checks that every event is "level" sent to the overlay window and returns only the payloads.
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const auto& e : events->events()) {
            EXPECT_EQ(e.window, "overlay");
            EXPECT_EQ(e.name, "level");
            out.push_back(e.payload);
        }
        return out;
    }
};

TEST(LevelMeter, EmitsEvery50msRepeatingTheLatestValue) {
    ScriptedMeter m;
    // Each emission comes before a sleep: 0.0 from the fresh cell, then 0.5 twice, NaN and
    // infinity both as null, and stop set at the fifth sleep ends the loop.
    m.run([&](std::size_t n) {
        if (n == 1) m.level->store(0.5f);
        if (n == 3) m.level->store(std::numeric_limits<float>::quiet_NaN());
        if (n == 4) m.level->store(std::numeric_limits<float>::infinity());
        if (n == 5) m.stop->store(true);
    });
    EXPECT_EQ(m.payloads(), (std::vector<std::string>{"0.0", "0.5", "0.5", "null", "null"}));
    EXPECT_EQ(m.sleeps, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(50)));
}

TEST(LevelMeter, SendsNothingWhenStoppedBeforeItStarts) {
    ScriptedMeter m;
    // With stop already set, the loop ends before its first emission or sleep.
    m.stop->store(true);
    m.run([](std::size_t) {});
    EXPECT_TRUE(m.events->events().empty());
    EXPECT_TRUE(m.sleeps.empty());
}

TEST(LevelMeter, GoesOnAfterAFailedEmission) {
    struct Failing : platform::EventSink {
        int attempts = 0;
        void emit_to(std::string_view, std::string_view, std::string) override {
            ++attempts;
            throw std::runtime_error("window gone");
        }
        void emit_all(std::string_view, std::string) override {}
    };
    auto events = std::make_shared<Failing>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    int sleeps = 0;
    // Every emission throws, yet the meter sleeps and tries again until stop is set at the third
    // sleep, giving three attempts.
    level_meter_thread(events, stop, std::make_shared<LevelCell>(), [&](std::chrono::milliseconds) {
        if (++sleeps == 3) stop->store(true);
    });
    EXPECT_EQ(events->attempts, 3);
}

}  // namespace
}  // namespace quillora::audio
