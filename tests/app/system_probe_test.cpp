// The microphone probe against the private PulseAudio: each test loads a
// FIFO-fed source of its own and makes it the default while it runs (CTest
// keeps these apart from other users of the default source).

#include "app/commands/system_commands.h"
#include "common/json.h"
#include "local_stt/engine.h"
#include "platform/linux/audio/pulse_capture.h"
#include "platform/linux/system/posix_spawner.h"
#include "platform/linux/system/xdg_autostart.h"

#include "support/pulse_source.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;

using test::PipeSource;

// The real layer, watched: tells when a stream has started and counts the
// streams still open.
class WatchedCapture : public platform::AudioCapture {
public:
    // Wraps every device and stream handed out by the inner capture, so a test can wait for a
    // stream to start and count how many are still open.
    explicit WatchedCapture(std::shared_ptr<platform::AudioCapture> inner) : inner_(std::move(inner)) {}

    std::unique_ptr<platform::CaptureDevice> default_input_device() override {
        auto device = inner_->default_input_device();
        // When there is no default device, nullptr is passed through unwrapped.
        if (!device) return nullptr;
        return std::make_unique<Device>(*this, std::move(device));
    }
    // Waits up to 10 s for the first stream start. The promise can be set only once, so each test
    // case builds its own WatchedCapture.
    bool wait_started() { return started_future_.wait_for(10s) == std::future_status::ready; }
    int alive() const { return alive_; }

private:
    class Stream : public platform::CaptureStream {
    public:
        Stream(WatchedCapture& owner, std::unique_ptr<platform::CaptureStream> inner)
            : owner_(owner), inner_(std::move(inner)) {
            ++owner_.alive_;
        }
        ~Stream() override {
            // The inner stream is closed before the count drops, so alive() reading zero means the
            // real stream is already gone.
            inner_.reset();
            --owner_.alive_;
        }
        void start() override {
            inner_->start();
            // Set only after the inner start returns, so a test that writes audio after
            // wait_started reaches a running stream.
            owner_.started_.set_value();
        }

    private:
        WatchedCapture& owner_;
        std::unique_ptr<platform::CaptureStream> inner_;
    };
    class Device : public platform::CaptureDevice {
    public:
        Device(WatchedCapture& owner, std::unique_ptr<platform::CaptureDevice> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        platform::InputFormat default_input_format() override { return inner_->default_input_format(); }
        std::unique_ptr<platform::CaptureStream> open_input_stream(const platform::StreamConfig& config,
                                                                   platform::SampleFormat format,
                                                                   platform::DataCallback on_data,
                                                                   platform::ErrorCallback on_error) override {
            // Every opened stream is wrapped, which raises the alive count for its whole lifetime.
            return std::make_unique<Stream>(owner_, inner_->open_input_stream(config, format, std::move(on_data),
                                                                              std::move(on_error)));
        }

    private:
        WatchedCapture& owner_;
        std::unique_ptr<platform::CaptureDevice> inner_;
    };

    std::shared_ptr<platform::AudioCapture> inner_;
    std::promise<void> started_;
    // Declared after started_, so the promise exists when its future is taken during construction.
    std::future<void> started_future_ = started_.get_future();
    // Atomic because streams may be created and destroyed on the probe's thread while the test
    // thread reads the count.
    std::atomic<int> alive_{0};
};

class Probe : public ::testing::Test {
protected:
    void SetUp() override {
        // These tests need the private sound server that the with-services wrapper provides.
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private PulseAudio (run under tests/support/with-services)";
    }
};

TEST_F(Probe, ExactZerosAreSilenceAndOneNonZeroSampleIsSound) {
    const struct {
        const char* name;
        std::size_t nonzero_at;  // past the end: none
        bool heard;
    } cases[] = {{"only zeros", 4000, false}, {"one sample of the smallest step", 1600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipeSource source;
        auto capture = std::make_shared<WatchedCapture>(platform::pulse::make_pulse_capture());
        // The probe blocks until it has heard audio, so it runs on its own thread. The test waits
        // for its stream to start before feeding samples.
        auto probe = std::async(std::launch::async, [capture] { return probe_microphone(capture); });
        ASSERT_TRUE(capture->wait_started());
        std::vector<std::int16_t> samples(3200, 0);  // 0.2 s
        if (c.nonzero_at < samples.size()) samples[c.nonzero_at] = 1;
        source.write(samples);
        EXPECT_EQ(probe.get(), c.heard);
        // By the time the probe returns, every stream it opened has been destroyed.
        EXPECT_EQ(capture->alive(), 0);
    }
}

TEST_F(Probe, NoMicrophoneAnswersTheStartError) {
    test::TempDir dir;
    auto capture = std::make_shared<WatchedCapture>(platform::pulse::make_pulse_capture(
        {.server = "unix:" + (dir.path() / "no-server.sock").string(), .time_limit = 2000ms}));
    common::Runtime runtime{1, 1};
    state::AppState state;
    local_stt::LocalStt local{nullptr};
    CommandTable table;
    register_system_commands(table, runtime, state, capture, std::make_shared<platform::posix::PosixSpawner>(), local,
                             {}, std::make_shared<platform::xdg::XdgAutostart>());

    std::promise<std::pair<bool, std::string>> answer;
    table.dispatch("request_microphone", common::parse_json("{}"),
                   Responder([&](bool ok, std::string text) { answer.set_value({ok, std::move(text)}); }));
    auto future = answer.get_future();
    // The 20 s wait leaves room above the 2 s connection limit.
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::make_pair(false, std::string("Microphone error: no microphone found")));
    EXPECT_EQ(capture->alive(), 0);
}

}  // namespace
}  // namespace quillora::app
