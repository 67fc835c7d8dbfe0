/*
 * Runs the dictation state machine. handle dispatches hotkey commands; start_recording starts the
 * segmenter, the microphone and the level meter and stores an ActiveRecording in recording_.
 * Release, Cancel, the idle limit and disconnection each move that recording out, clear
 * recording_, and pass it through stop_recording before finishing or discarding it. busy_ is
 * raised when a recording is handed to the finishing task, and Press is ignored until that side
 * clears it. run_controller pulls commands with a timeout and calls idle on each timeout, so the
 * limit is checked even while no keys arrive.
 */
#include "controller/controller.h"

#include "common/error.h"
#include "common/log.h"
#include "controller/hud.h"
#include "stt/transcribe.h"

#include <exception>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quillora::controller {

using hotkey::ControllerCommand;

// For example, 5 minutes gives 300 seconds and 90 minutes gives 3,600.
std::uint32_t recording_limit_secs(const state::AppState& state) {
    std::uint32_t minutes;
    {
        std::shared_lock lock(state.settings_lock);
        minutes = state.settings.max_recording_mins;
    }
    if (minutes == 0) return 60;
    if (minutes < 60) return minutes * 60;
    return 3600;
}

StoppedRecording stop_recording(ActiveRecording recording, const SteadyClock& now) {
    // The meter is told to stop first. The buffer is swapped only after the microphone is gone, so
    // no sample can arrive after the swap.
    recording.level_stop->store(true, std::memory_order_release);
    // Waits for the microphone thread; the sink, and with it the segmenter's
    // audio channel, is gone afterwards.
    { audio::Microphone released = std::move(recording.microphone); }
    std::vector<float> samples;
    {
        std::lock_guard lock(recording.buffer->lock);
        samples.swap(recording.buffer->samples);
    }
    // A clock reading earlier than started_at is clamped to a zero duration.
    const auto elapsed = now() - recording.started_at;
    return StoppedRecording{std::move(recording.app), std::move(samples),
                            std::max(elapsed, std::chrono::steady_clock::duration::zero()),
                            std::move(recording.segmenter)};
}

namespace {

// The context thread's name, "" when it ended abnormally or never started.
class ContextThread {
public:
    // The thread captures this, so the object must stay in place until join. If thread creation
    // throws, thread_ is not joinable and join answers an empty name.
    explicit ContextThread(const std::function<std::string()>& body) {
        try {
            thread_ = std::thread([this, body] {
                try {
                    name_ = body();
                } catch (...) {
                    name_.clear();
                }
            });
        } catch (const std::system_error&) {
            // No thread: the recording goes on without a name.
        }
    }
    // Joining in the destructor keeps the thread from outliving name_ on early-return paths.
    ~ContextThread() { join(); }
    std::string join() {
        if (thread_.joinable()) thread_.join();
        return std::move(name_);
    }

private:
    std::string name_;
    std::thread thread_;
};

}  // namespace

Controller::Controller(ControllerServices services)
    : svc_(std::move(services)), log_(svc_.log ? svc_.log : LogLine(common::log_line)) {
    if (!svc_.now) svc_.now = std::chrono::steady_clock::now;
    if (!svc_.now_ms) svc_.now_ms = usage::now_millis;
}

Controller::~Controller() { disconnected(); }

void Controller::handle(ControllerCommand command) {
    platform::EventSink& events = *svc_.events;
    switch (command) {
        case ControllerCommand::Press:
            emit_hotkey_state(events, true);
            // The hotkey state is emitted even when the press is ignored, either because a
            // finishing task is still busy or because a recording is already running.
            if (busy_->load(std::memory_order_acquire) || recording_) return;
            start_recording();
            return;
        case ControllerCommand::Lock:
            if (!recording_) return;
            // The limit is shown in minutes; for example, 3,600 seconds shows "60".
            emit_hud(events, {HudState::locked, std::to_string(recording_limit_secs(svc_.state) / 60)});
            return;
        case ControllerCommand::Release:
            release();
            return;
        case ControllerCommand::Cancel:
            emit_hotkey_state(events, false);
            if (!recording_) return;
            {
                // recording_ is emptied before stopping, so it is already clear if stop_recording
                // or discard throws.
                ActiveRecording active = std::move(*recording_);
                recording_.reset();
                discard(stop_recording(std::move(active), svc_.now));
            }
            return;
    }
}

void Controller::idle() {
    const std::uint32_t limit = recording_limit_secs(svc_.state);
    if (!recording_) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(svc_.now() - recording_->started_at);
    // With a 300-second limit, 299 elapsed seconds keep recording and 300 stop it. A negative
    // elapsed time never stops a recording.
    if (elapsed.count() < 0 || static_cast<std::uint64_t>(elapsed.count()) < limit) return;
    log_("controller", "reached the " + std::to_string(limit / 60) + " min limit; stopping");
    svc_.hook_reset_flag.store(true);
    release();
}

void Controller::disconnected() {
    if (!recording_) return;
    ActiveRecording active = std::move(*recording_);
    recording_.reset();
    // Dropped untranscribed; the segmenter ends with its input.
    stop_recording(std::move(active), svc_.now);
}

void Controller::release() {
    emit_hotkey_state(*svc_.events, false);
    if (!recording_) return;
    ActiveRecording active = std::move(*recording_);
    recording_.reset();
    StoppedRecording stopped = stop_recording(std::move(active), svc_.now);
    // Recordings shorter than 300 ms are thrown away: the segmenter is cancelled and the overlay
    // hidden.
    if (stopped.duration < min_recording) {
        discard(std::move(stopped));
        return;
    }
    // The flag is raised before the job is handed over, so the finishing task's final clear cannot
    // be overwritten by a later store here.
    busy_->store(true, std::memory_order_release);
    try {
        svc_.start_finish(FinishJob{busy_, std::move(stopped.app), std::move(stopped.samples),
                                    std::move(stopped.segmenter)});
    } catch (...) {
        // Nothing will clear the flag if the task never started.
        busy_->store(false, std::memory_order_release);
        log_("controller", "dictation failed: " + common::error_chain(std::current_exception()));
    }
}

void Controller::discard(StoppedRecording stopped) {
    stopped.segmenter.cancel();
    emit_hud(*svc_.events, {HudState::hidden, ""});
}

void Controller::start_recording() {
    platform::EventSink& events = *svc_.events;
    // The foreground-app lookup runs on its own thread alongside the segmenter and microphone
    // start-up.
    ContextThread context(svc_.key_down_context);
    const settings::Settings snapshot = svc_.state.settings_snapshot();
    stream::ChunkChannel channel = stream::chunk_channel();
    stream::SegmenterHandle segmenter =
        svc_.start_segmenter(settings::clone_settings(snapshot), std::move(channel.receive));
    // The cloud connection is warmed up only when the cloud engine is actually in use for this
    // snapshot and usage.
    if (stt::cloud_in_use(snapshot, svc_.backend_configured, svc_.usage_snapshot(), svc_.now_ms())) {
        svc_.start_prewarm();
    }

    auto buffer = std::make_shared<audio::SampleBuffer>();
    std::optional<audio::Microphone> microphone;
    try {
        microphone.emplace(svc_.start_microphone(audio::recording_sink(buffer, std::move(channel.send))));
    } catch (const std::exception& e) {
        buffer.reset();
        segmenter = stream::SegmenterHandle();  // let go; its input is closed, so it ends by itself
        context.join();                         // "listening" goes out before the error
        emit_hud(events, {HudState::error, e.what()});
        return;
    }

    auto level_stop = std::make_shared<std::atomic<bool>>(false);
    // Only a failure to start the meter's thread is tolerated; any other exception leaves
    // start_recording.
    try {
        svc_.start_level_meter(level_stop, microphone->level());
    } catch (const std::system_error&) {
        // The overlay shows no level this time.
    }
    // started_at is taken once capture is running, so microphone start-up time does not count
    // toward the 300 ms minimum or the limit.
    const auto started_at = svc_.now();
    std::string app = context.join();
    recording_.emplace(ActiveRecording{std::move(*microphone), std::move(app), started_at, std::move(buffer),
                                       std::move(level_stop), std::move(segmenter)});
}

void run_controller(Controller& controller, const CommandSource& next_command) {
    for (;;) {
        const hotkey::RecvResult r = next_command(command_wait);
        // A lost command channel drops any recording untranscribed and ends the loop.
        if (r.status == hotkey::RecvStatus::disconnected) {
            controller.disconnected();
            return;
        }
        try {
            if (r.status == hotkey::RecvStatus::timed_out)
                controller.idle();
            else
                controller.handle(r.command);
        } catch (...) {
            // The controller thread lives as long as the process: one failed
            // command must not end dictation for the rest of the run.
            common::log_line("controller", common::error_chain(std::current_exception()));
        }
    }
}

// The Controller's destructor also calls disconnected, which does nothing once the recording is
// already gone.
void controller_thread(ControllerServices services, hotkey::CommandReceiver commands) {
    Controller controller(std::move(services));
    run_controller(controller,
                   [&commands](std::chrono::milliseconds timeout) { return commands.recv_for(timeout); });
}

}  // namespace quillora::controller
