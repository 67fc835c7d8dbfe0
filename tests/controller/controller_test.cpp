/*
 * Drives the dictation Controller with fake services and checks what it starts, in which order,
 * and which events it sends. The fixture wires ControllerServices callbacks that record each start
 * in calls. They also keep the segmenter's audio receiver, the level-meter stop flags and the
 * finish jobs, and they read time from a clock the test moves by hand. FakeCapture provides a
 * microphone that delivers one 1,600-sample block as soon as its stream starts. Tests send
 * ControllerCommand values through handle, or through run_controller with a scripted receive
 * function. They then check recording and busy state, log lines, the hook reset flag, and the
 * key-state and overlay events.
 */
#include "controller/controller.h"

#include "controller/hud.h"
#include "platform/audio_capture.h"
#include "support/recording_events.h"

#include <gtest/gtest.h>

#include <deque>

namespace quillora::controller {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using hotkey::ControllerCommand;
using hotkey::RecvResult;
using hotkey::RecvStatus;
using test::RecordingEvents;

// The fixture clock starts here and moves only when a test adds to it.
const Clock::time_point t0 = Clock::time_point(5000s);

// A default device at 16 kHz mono float that hands over `chunk` as it starts.
class FakeCapture : public platform::AudioCapture {
public:
    // A test clears this so default_input_device returns null, the no-microphone case.
    bool has_device = true;
    // 1,600 samples are 100 ms at the 16 kHz the device reports.
    std::vector<float> chunk = std::vector<float>(1600, 0.25f);

    std::unique_ptr<platform::CaptureDevice> default_input_device() override {
        if (!has_device) return nullptr;
        return std::make_unique<Device>(chunk);
    }

private:
    struct Stream : platform::CaptureStream {
        Stream(platform::DataCallback cb, std::vector<float> data) : on_data(std::move(cb)), data(std::move(data)) {}
        // Hands over the whole buffer synchronously inside start, so the audio is already
        // delivered when the press returns.
        void start() override { on_data(std::span<const float>(data)); }
        platform::DataCallback on_data;
        std::vector<float> data;
    };
    struct Device : platform::CaptureDevice {
        explicit Device(std::vector<float> d) : data(std::move(d)) {}
        platform::InputFormat default_input_format() override { return {1, 16000, platform::SampleFormat::F32}; }
        std::unique_ptr<platform::CaptureStream> open_input_stream(const platform::StreamConfig&, platform::SampleFormat,
                                                                   platform::DataCallback on_data,
                                                                   platform::ErrorCallback) override {
            // Each stream gets its own copy of the device's buffer.
            return std::make_unique<Stream>(std::move(on_data), data);
        }
        std::vector<float> data;
    };
};

// The expected overlay payload for a HUD state and message, built with hud_payload_json.
std::string hud(HudState state, std::string message = "") { return hud_payload_json({state, std::move(message)}); }
// Key-state events go to the main window as the text true or false, while HUD changes go to the
// overlay.
const RecordingEvents::Event held{"main", "hotkey-state", "true"};
const RecordingEvents::Event let_go{"main", "hotkey-state", "false"};
RecordingEvents::Event overlay(HudState state, std::string message = "") {
    return {"overlay", "hud", hud(state, std::move(message))};
}

class ControllerTest : public ::testing::Test {
protected:
    state::AppState state;
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    // Set through the services; the time-limit test expects it to be set.
    std::atomic<bool> hook_reset{false};
    Clock::time_point clock = t0;
    // Returned by usage_snapshot, where empty means no usage status is known.
    std::optional<usage::Status> usage;
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::vector<std::string> calls;  // what the controller started, in order
    std::vector<std::string> logs;
    std::vector<FinishJob> jobs;
    std::vector<common::CancelToken> segmenters;
    std::vector<stream::ChunkReceiver> segmenter_audio;
    std::vector<std::shared_ptr<std::atomic<bool>>> level_stops;
    // Runs the fake segmenter tasks spawned in start_segmenter.
    std::unique_ptr<common::Runtime> runtime = std::make_unique<common::Runtime>(4, 1);
    std::unique_ptr<Controller> controller;

    ControllerTest() {
        // State, events and hook_reset are given here, and the empty slots are filled by the
        // assignments below.
        ControllerServices s{state, events, hook_reset, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
        // Sends the listening HUD itself and names the front app, which the finish job later
        // carries as app.
        s.key_down_context = [this] {
            emit_hud(*events, {HudState::listening, ""});
            return std::string("Editor");
        };
        s.start_segmenter = [this](settings::Settings, stream::ChunkReceiver audio) {
            calls.push_back("segmenter");
            segmenter_audio.push_back(std::move(audio));
            // The fake segmenter finishes at once with an empty outcome. Tests look only at its
            // cancel token and its audio receiver.
            stream::SegmenterHandle h(runtime->spawn([] { return stream::SegmenterOutcome{}; }));
            segmenters.push_back(h.token());
            return h;
        };
        s.usage_snapshot = [this] { return usage; };
        // A fixed wall-clock time in milliseconds, compared against available_at in the warm-up
        // test.
        s.now_ms = [] { return std::uint64_t{1'700'000'000'000}; };
        s.start_prewarm = [this] { calls.push_back("prewarm"); };
        s.start_microphone = [this](audio::SampleSink sink) {
            calls.push_back("microphone");
            // Passes the fake capture to the real start_microphone, so the samples travel from
            // device to sink as they would at run time.
            return audio::start_microphone(capture, std::move(sink));
        };
        s.start_level_meter = [this](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<audio::LevelCell> level) {
            calls.push_back("level");
            EXPECT_TRUE(level);
            level_stops.push_back(std::move(stop));
        };
        // Jobs are stored and never run, so busy stays set until a test clears it.
        s.start_finish = [this](FinishJob job) { jobs.push_back(std::move(job)); };
        s.now = [this] { return clock; };
        s.log = [this](std::string_view module, std::string_view text) {
            logs.push_back("[" + std::string(module) + "] " + std::string(text));
        };
        controller = std::make_unique<Controller>(std::move(s));
    }
    // Destroys the controller first, while the members its callbacks reach through this are still
    // alive.
    ~ControllerTest() override { controller.reset(); }

    // Press, hold for `held_for`, release.
    void dictate(Clock::duration held_for) {
        controller->handle(ControllerCommand::Press);
        clock += held_for;
        controller->handle(ControllerCommand::Release);
    }
};

TEST_F(ControllerTest, RecordingLimitInSecondsAndMinutesShown) {
    // Minutes become seconds, with 0 treated as 1 and anything above 60 capped at 60. The locked
    // overlay shows the minutes in use, so 90 shows "60".
    const std::tuple<std::uint32_t, std::uint32_t, const char*> cases[] = {
        {0, 60, "1"}, {1, 60, "1"}, {20, 1200, "20"}, {59, 3540, "59"}, {60, 3600, "60"}, {90, 3600, "60"},
    };
    // A single press starts the one recording that every Lock below applies to.
    controller->handle(ControllerCommand::Press);
    for (const auto& [mins, secs, shown] : cases) {
        state.settings.max_recording_mins = mins;
        EXPECT_EQ(recording_limit_secs(state), secs) << mins;
        events->clear();
        controller->handle(ControllerCommand::Lock);
        EXPECT_EQ(events->events(), (std::vector{overlay(HudState::locked, shown)})) << mins;
    }
}

TEST_F(ControllerTest, APressStartsEverythingInOrderAndAReleaseHandsTheRecordingOn) {
    controller->handle(ControllerCommand::Press);
    EXPECT_TRUE(controller->recording());
    EXPECT_EQ(calls, (std::vector<std::string>{"segmenter", "prewarm", "microphone", "level"}));
    // The key-down event comes before listening because key_down_context, which sends listening,
    // runs after it.
    EXPECT_EQ(events->events(), (std::vector{held, overlay(HudState::listening)}));
    // The segmenter hears what the microphone records.
    auto first = segmenter_audio.at(0).next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 1600u);

    clock += 300ms;  // exactly 300 ms is long enough
    controller->handle(ControllerCommand::Release);
    EXPECT_FALSE(controller->recording());
    // busy stays true while the finish job is pending. The job holds the same flag, so finishing
    // can clear it.
    EXPECT_TRUE(controller->busy()->load());
    EXPECT_TRUE(level_stops.at(0)->load());
    EXPECT_FALSE(segmenter_audio.at(0).next());  // the channel closed with the microphone
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].app, "Editor");
    EXPECT_EQ(jobs[0].samples.size(), 1600u);
    EXPECT_EQ(jobs[0].busy, controller->busy());
    // A kept recording does not cancel the segmenter.
    EXPECT_FALSE(segmenters.at(0).cancelled());
    EXPECT_EQ(events->events().back(), let_go);
}

TEST_F(ControllerTest, ShortRecordingsAndCancelsAreThrownAway) {
    struct Case {
        const char* name;
        ControllerCommand end;
        Clock::duration held;
    };
    const Case cases[] = {
        {"tap of 299.999999 ms", ControllerCommand::Release, 300ms - 1ns},
        {"cancel after a long hold", ControllerCommand::Cancel, 10s},
    };
    // Both cases share one fixture, so segmenters and level_stops grow and back() is the current
    // press.
    for (const Case& c : cases) {
        events->clear();
        controller->handle(ControllerCommand::Press);
        clock += c.held;
        controller->handle(c.end);
        EXPECT_FALSE(controller->recording()) << c.name;
        EXPECT_FALSE(controller->busy()->load()) << c.name;
        // A dropped recording cancels the segmenter, stops the level meter and makes no job, and
        // the hidden overlay follows the key-up.
        EXPECT_TRUE(segmenters.back().cancelled()) << c.name;
        EXPECT_TRUE(level_stops.back()->load()) << c.name;
        EXPECT_EQ(events->events(), (std::vector{held, overlay(HudState::listening), let_go, overlay(HudState::hidden)}))
            << c.name;
    }
    EXPECT_TRUE(jobs.empty());
}

TEST_F(ControllerTest, WithoutARecordingOnlyTheKeyStateIsSent) {
    // With nothing recording, nothing is started. Release and Cancel each send a key-up, and Lock
    // sends no event.
    controller->handle(ControllerCommand::Lock);
    controller->handle(ControllerCommand::Release);
    controller->handle(ControllerCommand::Cancel);
    EXPECT_EQ(events->events(), (std::vector{let_go, let_go}));
    EXPECT_TRUE(calls.empty());
}

TEST_F(ControllerTest, PressesWhileFinishingStartNothing) {
    dictate(1s);
    ASSERT_TRUE(controller->busy()->load());
    calls.clear();
    events->clear();

    // A double tap while finishing: Press, Release, Press, Lock.
    controller->handle(ControllerCommand::Press);
    controller->handle(ControllerCommand::Release);
    controller->handle(ControllerCommand::Press);
    controller->handle(ControllerCommand::Lock);
    EXPECT_EQ(events->events(), (std::vector{held, let_go, held}));
    EXPECT_TRUE(calls.empty());

    controller->busy()->store(false);  // what finish_dictation does last
    // The release ends the press left over from the double tap. The next press then records
    // because busy is false.
    controller->handle(ControllerCommand::Release);
    controller->handle(ControllerCommand::Press);
    EXPECT_TRUE(controller->recording());
}

TEST_F(ControllerTest, MicrophoneFailureShowsListeningThenTheError) {
    capture->has_device = false;
    controller->handle(ControllerCommand::Press);
    EXPECT_FALSE(controller->recording());
    // The listening overlay from key_down_context goes out before the microphone fails, and the
    // error overlay follows it. No level meter is started.
    EXPECT_EQ(events->events(), (std::vector{held, overlay(HudState::listening),
                                             overlay(HudState::error, "Microphone error: no microphone found")}));
    EXPECT_EQ(calls, (std::vector<std::string>{"segmenter", "prewarm", "microphone"}));
    EXPECT_FALSE(segmenters.at(0).cancelled());  // let go; its input is closed
    // The segmenter's receiver ends without delivering any audio.
    EXPECT_FALSE(segmenter_audio.at(0).next());

    capture->has_device = true;  // the next press tries again
    controller->handle(ControllerCommand::Press);
    EXPECT_TRUE(controller->recording());
}

TEST_F(ControllerTest, WarmUpOnlyWhenTheCloudIsChosenAndAllowed) {
    auto status = [](bool available, std::optional<std::uint64_t> at) {
        usage::Status s;
        s.available = available;
        s.available_at = at;
        return s;
    };
    struct Case {
        settings::SttProvider chosen;
        std::optional<usage::Status> usage;
        bool warm_up;
    };
    // A local provider never warms up. For the cloud provider, no status or an available status
    // warms up. An unavailable status warms up only when available_at is at or before now_ms, so a
    // time 60,000 ms later does not.
    const Case cases[] = {
        {settings::SttProvider::local, std::nullopt, false},
        {settings::SttProvider::sarvam, std::nullopt, true},
        {settings::SttProvider::sarvam, status(true, std::nullopt), true},
        {settings::SttProvider::sarvam, status(false, std::nullopt), false},
        {settings::SttProvider::sarvam, status(false, 1'700'000'060'000), false},
        {settings::SttProvider::sarvam, status(false, 1'700'000'000'000), true},
    };
    for (const Case& c : cases) {
        state.settings.stt_provider = c.chosen;
        usage = c.usage;
        calls.clear();
        controller->handle(ControllerCommand::Press);
        // Cancel throws the recording away, so the next case starts from idle.
        controller->handle(ControllerCommand::Cancel);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "prewarm"), c.warm_up ? 1 : 0);
    }
}

TEST_F(ControllerTest, TheLimitEndsAHandsFreeRecordingLikeARelease) {
    state.settings.max_recording_mins = 1;
    // What the channel delivers, each step with the time it takes.
    std::deque<std::pair<Clock::duration, RecvResult>> script = {
        {0s, {RecvStatus::received, ControllerCommand::Press}},
        {100ms, {RecvStatus::received, ControllerCommand::Release}},  // a tap...
        {0s, {RecvStatus::received, ControllerCommand::Press}},       // ...and a press: the hook says Lock
        {0s, {RecvStatus::received, ControllerCommand::Lock}},
        {59900ms, {RecvStatus::timed_out, {}}},  // 59.9 s: not yet
        {500ms, {RecvStatus::timed_out, {}}},    // 60.4 s
        {500ms, {RecvStatus::timed_out, {}}},
        {0s, {RecvStatus::disconnected, {}}},
    };
    std::vector<std::chrono::milliseconds> waits;
    // run_controller calls this receive function in a loop with a timeout. Adding each step's
    // elapsed time to the clock stands for the wait.
    run_controller(*controller, [&](std::chrono::milliseconds timeout) {
        waits.push_back(timeout);
        auto [elapsed, result] = script.front();
        script.pop_front();
        clock += elapsed;
        return result;
    });
    // Every step was used, so run_controller returned only at the disconnect.
    EXPECT_TRUE(script.empty());
    // All eight receives wait 500 ms, so the limit is checked in half-second steps.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(8, 500ms));
    // Measured from the second press, the limit is passed at the 60.4 s step. The later timeout
    // finds nothing to stop, so the log line appears only once.
    EXPECT_EQ(logs, (std::vector<std::string>{"[controller] reached the 1 min limit; stopping"}));
    EXPECT_TRUE(hook_reset.load());
    // The limit keeps the recording, as a release would: one finish job is made.
    ASSERT_EQ(jobs.size(), 1u);
    const auto all = events->events();
    EXPECT_EQ(all.back(), let_go);
    // Just before the final key-up, the locked overlay showing 1 minute is sent.
    EXPECT_EQ(all[all.size() - 2], overlay(HudState::locked, "1"));
}

TEST_F(ControllerTest, LosingTheChannelDropsTheRecordingUntranscribed) {
    controller->handle(ControllerCommand::Press);
    // A disconnect ends run_controller at once, and the live recording stops without a finish job.
    run_controller(*controller, [](std::chrono::milliseconds) { return RecvResult{RecvStatus::disconnected, {}}; });
    EXPECT_FALSE(controller->recording());
    EXPECT_TRUE(jobs.empty());
    EXPECT_TRUE(level_stops.at(0)->load());
}

}  // namespace
}  // namespace quillora::controller
