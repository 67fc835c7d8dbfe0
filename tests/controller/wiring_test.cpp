// The whole road through the production wiring: the controller thread on a
// real command channel, the live segmenter, the cloud warm-up, the finishing
// task, transcription dispatch to the cloud engine (the fake backend on
// 127.0.0.1), the paste and the history, with doubles only for the desktop.

#include "controller/wiring.h"

#include "auth/accounts.h"
#include "common/files.h"
#include "common/http_client.h"
#include "controller/hud.h"
#include "local_stt/engine.h"
#include "local_stt/whisper_cpp.h"
#include "support/fake_backend/fake_backend.h"
#include "support/recording_events.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <thread>

namespace quillora::controller {
namespace {

using namespace std::chrono_literals;

// Adds blocking waits to RecordingEvents for a test whose events come from other threads: each
// emit wakes the waiters, which rescan every event recorded so far.
class WaitableEvents : public test::RecordingEvents {
public:
    void emit_to(std::string_view window, std::string_view event, std::string payload_json) override {
        test::RecordingEvents::emit_to(window, event, std::move(payload_json));
        // Taking the waiter's lock before notifying closes the gap between its
        // check and its sleep, so no event is missed.
        { std::lock_guard lock(m_); }
        cv_.notify_all();
    }
    // Waits until a "hud" event with one of `payloads` has been sent.
    bool wait_for_hud(const std::vector<std::string>& payloads) {
        // The whole list is scanned, so an event sent before the wait began still counts.
        return wait_for([&](const Event& e) {
            return e.name == "hud" && std::find(payloads.begin(), payloads.end(), e.payload) != payloads.end();
        });
    }
    // Waits until an event named `name` has been sent.
    bool wait_for_event(std::string_view name) {
        return wait_for([&](const Event& e) { return e.name == name; });
    }

private:
    template <class Match>
    bool wait_for(Match match) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 60s, [&] {
            for (const auto& e : events())
                if (match(e)) return true;
            return false;
        });
    }

    // Only pairs with cv_; the event list has its own lock in the base class.
    std::mutex m_;
    std::condition_variable cv_;
};

// One second of a loud tone, handed over as the capture starts.
class ToneCapture : public platform::AudioCapture {
    // start() hands over all 16000 samples in a single callback: a sine of amplitude 0.3 stepping
    // 0.06 radians per sample.
    struct Stream : platform::CaptureStream {
        explicit Stream(platform::DataCallback cb) : on_data(std::move(cb)) {}
        void start() override {
            std::vector<float> tone(16000);
            for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.06f * static_cast<float>(i));
            on_data(std::span<const float>(tone));
        }
        platform::DataCallback on_data;
    };
    struct Device : platform::CaptureDevice {
        // One channel at 16000 Hz, so the 16000 tone samples are one second, the audio_secs
        // expected at the end.
        platform::InputFormat default_input_format() override { return {1, 16000, platform::SampleFormat::F32}; }
        std::unique_ptr<platform::CaptureStream> open_input_stream(const platform::StreamConfig&, platform::SampleFormat,
                                                                   platform::DataCallback on_data,
                                                                   platform::ErrorCallback) override {
            return std::make_unique<Stream>(std::move(on_data));
        }
    };

public:
    std::unique_ptr<platform::CaptureDevice> default_input_device() override { return std::make_unique<Device>(); }
};

// One object serves as window control, monitors and foreground; its window description "Editor"
// becomes the history entry's app.
struct Desktop : platform::WindowControl, platform::Monitors, platform::Foreground {
    void show_window(std::string_view) override {}
    void hide_window(std::string_view) override {}
    void set_window_bounds(std::string_view, int, int, int, int) override {}
    std::optional<platform::Point> pointer_position() override { return platform::Point{10, 10}; }
    std::vector<platform::MonitorRect> monitors() override { return {{0, 0, 1920, 1080}}; }
    std::optional<platform::ForegroundWindow> foreground_window() override {
        return platform::ForegroundWindow{"Editor", std::nullopt};
    }
};

// Locked because the paste and the test's final read may happen on different threads. It starts as
// "before", so "hello world" at the end shows the paste wrote it.
struct FakeClipboard : platform::Clipboard {
    std::mutex m;
    std::string text = "before";
    std::string read_text() override {
        std::lock_guard lock(m);
        return text;
    }
    void set_text(std::string_view t) override {
        std::lock_guard lock(m);
        text = t;
    }
    // Does nothing, so the pasted text stays readable after the paste.
    void restore_text(std::string_view, std::optional<std::string_view>) override {}
    void take_over(std::string, std::uint32_t) override {}
};
struct NoKeys : platform::KeySender {
    void key_down(platform::SentKey) override {}
    void key_up(platform::SentKey) override {}
};

TEST(DictationWiring, HoldSpeakReleaseEndsInTheFocusedAppAndTheHistory) {
    test::TempDir dir;
    test::FakeBackend backend;
    backend.add_user({"user-1", "ada@example.com", "pw", "Ada", "", "2026-01-02T03:04:05.000000Z", true});
    backend.set_transcript("hello world");
    // Tokens for the user added above, used to sign the session in without a login.
    const auto tokens = nlohmann::json::parse(backend.issue_tokens("ada@example.com"));

    common::Runtime runtime(8, 4);
    auth::Accounts accounts(auth::BackendConfig{backend.base_url(), test::FakeBackend::publishable_key});
    auth::Session session;
    session.access_token = tokens.at("access_token").get<std::string>();
    session.refresh_token = tokens.at("refresh_token").get<std::string>();
    // Expiry in seconds, one hour from now.
    session.expires_at = usage::now_millis() / 1000 + 3600;
    session.user.id = "user-1";
    accounts.store.load(session);
    usage::UsageCache usage;
    auto local = std::make_shared<local_stt::LocalStt>(local_stt::whisper_cpp_backend());
    stt::Engines engines{runtime, accounts, usage, *local};

    state::AppState state;
    state.http = std::make_shared<common::HttpClient>();
    state.history.path = dir.path() / "history.json";
    // Selects the cloud, so transcription goes to the fake backend.
    state.settings.stt_provider = settings::SttProvider::sarvam;

    auto clipboard = std::make_shared<FakeClipboard>();
    // Both timing hooks do nothing.
    clipboard::Paster paster(clipboard, std::make_shared<NoKeys>(),
                             {[](std::chrono::milliseconds) {}, [](std::function<void()>) {}});
    auto events = std::make_shared<WaitableEvents>();
    auto desktop = std::make_shared<Desktop>();
    std::atomic<bool> hook_reset{false};
    DictationWiring wiring{state,   runtime, engines, hook_reset, paster, events, desktop,
                           desktop, desktop, std::make_shared<ToneCapture>()};

    auto channel = hotkey::command_channel();
    // Runs until every sender of the channel is gone.
    std::thread controller = start_controller_thread(wiring, std::move(channel.receiver));
    channel.sender.send(hotkey::ControllerCommand::Press);
    ASSERT_TRUE(events->wait_for_hud({hud_payload_json({HudState::listening, ""})}));
    std::this_thread::sleep_for(400ms);  // longer than a tap
    channel.sender.send(hotkey::ControllerCommand::Release);

    const std::string done = hud_payload_json({HudState::done, ""});
    // Waits for either "done" or the nothing-heard error, so a failure ends the wait at once; the
    // full HUD list below tells which one happened.
    ASSERT_TRUE(events->wait_for_hud({done, hud_payload_json({HudState::error, "Didn't catch that"})}));
    // The entry is added right after "done" is shown.
    ASSERT_TRUE(events->wait_for_event("history-changed"));
    { hotkey::CommandSender gone = std::move(channel.sender); }  // the controller thread ends
    controller.join();

    std::vector<std::string> huds;
    std::vector<std::string> live;
    bool level = false;
    for (const auto& e : events->events()) {
        if (e.name == "hud") huds.push_back(e.payload);
        if (e.name == "live-text") live.push_back(e.payload);
        // Sound levels must have reached the overlay while recording.
        level = level || (e.name == "level" && e.window == "overlay");
    }
    EXPECT_TRUE(level);
    EXPECT_EQ(huds, (std::vector<std::string>{hud_payload_json({HudState::listening, ""}),
                                              hud_payload_json({HudState::thinking, ""}), done}));
    // The single live segment, sent as a JSON string.
    EXPECT_EQ(live, (std::vector<std::string>{"\"hello world\""}));
    EXPECT_EQ(clipboard->read_text(), "hello world");
    EXPECT_EQ(backend.count("HEAD /functions/v1/transcribe"), 1u);  // the warm-up
    EXPECT_EQ(backend.count("POST /functions/v1/transcribe"), 1u);  // one segment, no batch pass

    // Reads history under the same lock that its writers use.
    std::lock_guard lock(state.history_lock);
    ASSERT_EQ(state.history.entries.size(), 1u);
    const history::Dictation& d = state.history.entries[0];
    EXPECT_EQ(d.app, "Editor");
    EXPECT_EQ(d.provider, "sarvam");
    EXPECT_EQ(d.text, "hello world");
    EXPECT_EQ(d.words, 2u);
    // 16000 samples at 16000 Hz.
    EXPECT_EQ(d.audio_secs, 1.0f);
    auto saved = common::read_file(state.history.path);
    ASSERT_TRUE(saved);
    EXPECT_EQ(history::read_history_text(*saved), state.history.entries);
}

}  // namespace
}  // namespace quillora::controller
