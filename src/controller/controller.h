#pragma once
// The dictation controller: the recording state machine driven by the
// keyboard hook's commands. A Press starts a recording, a Release hands it to
// the finishing task (or throws it away when it lasted under 300 ms), a
// Cancel throws it away, a Lock shows hands-free recording; a recording that
// reaches the max_recording_mins limit is finished as if released.
//
// Every dependency is injected (ControllerServices), so the state machine
// runs against fakes and a fake clock; wiring.h builds the real ones.

#include "audio/capture.h"
#include "audio/microphone.h"
#include "controller/finish.h"
#include "hotkey/command_channel.h"
#include "platform/events.h"
#include "state/app_state.h"
#include "stream/live_segmenter.h"
#include "usage/usage.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora::controller {

inline constexpr std::chrono::milliseconds command_wait{500};
inline constexpr std::chrono::milliseconds min_recording{300};

struct ControllerServices {
    state::AppState& state;
    std::shared_ptr<platform::EventSink> events;
    // HOOK_RESET_FLAG of the keyboard hook.
    std::atomic<bool>& hook_reset_flag;

    // Names the foreground application, places the overlay and sends "hud"
    // listening; runs on a thread of its own beside the microphone start.
    std::function<std::string()> key_down_context;
    // Starts the live segmenter task with a settings copy and the recording's
    // audio-chunk receiver.
    std::function<stream::SegmenterHandle(settings::Settings, stream::ChunkReceiver)> start_segmenter;
    std::function<std::optional<usage::Status>()> usage_snapshot;
    std::function<std::uint64_t()> now_ms;  // wall clock, for the usage test; empty: usage::now_millis
    // Starts the cloud connection warm-up and lets it go.
    std::function<void()> start_prewarm;
    // Starts the capture into the sink; throws the microphone's error text.
    std::function<audio::Microphone(audio::SampleSink)> start_microphone;
    // Starts the level meter on a thread of its own, never joined.
    std::function<void(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<audio::LevelCell> level)>
        start_level_meter;
    // Starts finish_dictation and lets it go.
    std::function<void(FinishJob)> start_finish;
    SteadyClock now;  // empty: std::chrono::steady_clock::now
    LogLine log;      // empty: common::log_line
    // Whether the build has backend settings; without them the cloud engine
    // counts as not chosen, so nothing is warmed up.
    bool backend_configured = true;
};

struct ActiveRecording {
    audio::Microphone microphone;
    std::string app;
    std::chrono::steady_clock::time_point started_at;
    std::shared_ptr<audio::SampleBuffer> buffer;
    std::shared_ptr<std::atomic<bool>> level_stop;
    stream::SegmenterHandle segmenter;
};

struct StoppedRecording {
    std::string app;
    std::vector<float> samples;
    std::chrono::steady_clock::duration duration{};  // never negative
    stream::SegmenterHandle segmenter;
};

// The recording limit in seconds from max_recording_mins, read under the
// settings lock: 0 gives 60, 1 to 59 give m × 60, 60 and more 3,600.
std::uint32_t recording_limit_secs(const state::AppState& state);

// Ends the level meter and the capture (the audio-chunk channel closes with
// it), takes the samples and measures the duration with `now`.
StoppedRecording stop_recording(ActiveRecording recording, const SteadyClock& now = std::chrono::steady_clock::now);

class Controller {
public:
    explicit Controller(ControllerServices services);
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    ~Controller();

    void handle(hotkey::ControllerCommand command);
    // No command for command_wait: enforces the recording limit.
    void idle();
    // The command channel lost every sender: the recording is dropped
    // without being transcribed.
    void disconnected();

    bool recording() const { return recording_.has_value(); }
    // Shared with finish_dictation, which clears it as its last action.
    const std::shared_ptr<std::atomic<bool>>& busy() const { return busy_; }

private:
    void start_recording();
    void release();
    void discard(StoppedRecording stopped);

    ControllerServices svc_;
    LogLine log_;
    std::optional<ActiveRecording> recording_;
    std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

// Waits at most `timeout` for the next command.
using CommandSource = std::function<hotkey::RecvResult(std::chrono::milliseconds timeout)>;

// The controller's loop: one command at a time, idle() after command_wait
// without one, until the source reports that every sender is gone.
void run_controller(Controller& controller, const CommandSource& next_command);

// Thread body: the loop over the hook's command channel. Returns only when
// every sender is gone.
void controller_thread(ControllerServices services, hotkey::CommandReceiver commands);

}  // namespace quillora::controller
