/*
 * Builds the controller's and the finishing task's service tables from the process-wide wiring,
 * then starts the controller thread with them. One transcriber closure is made and shared by the
 * live segmenter and the batch fallback. One immutable FinishServices is shared by every finishing
 * task through a shared pointer.
 */
#include "controller/wiring.h"

#include "audio/microphone.h"
#include "controller/hud.h"
#include "ultra/cloud.h"
#include "usage/usage.h"

#include <utility>

namespace quillora::controller {

stream::Transcriber make_transcriber(const state::AppState& state, const stt::Engines& engines) {
    // The HTTP client handle is captured by value and the engines by reference, so the engines
    // must outlive every transcription the closure starts.
    return [http = state.http, &engines](std::vector<float> samples, const settings::Settings& settings,
                                         const common::CancelToken& cancel) {
        return stt::transcribe_audio(std::move(samples), *http, settings, engines, cancel);
    };
}

namespace {

// Clocks and the log line are left empty: the controller and the finishing
// task then use the real ones.
FinishServices make_finish_services(const DictationWiring& w, stream::Transcriber transcribe) {
    return FinishServices{
        .state = w.state,
        .runtime = w.runtime,
        .events = w.events,
        .transcribe = std::move(transcribe),
        .paste = [paster = w.paster](const std::string& text) mutable { paster.paste_text(text); },
        .usage_snapshot = [&usage = w.engines.usage] { return usage.snapshot(); },
        .now_ms = w.engines.now_ms,
        .now = {},
        .wait_segmenter = {},
        .log = {},
        .backend_configured = w.engines.accounts.backend.configured(),
    };
}

ControllerServices make_controller_services(const DictationWiring& w) {
    const stream::Transcriber transcribe = make_transcriber(w.state, w.engines);
    // Built once and held by each spawned finishing task's closure, so it stays alive while any
    // such task runs.
    auto finishing = std::make_shared<const FinishServices>(make_finish_services(w, transcribe));
    return ControllerServices{
        .state = w.state,
        .events = w.events,
        .hook_reset_flag = w.hook_reset_flag,
        .key_down_context =
            [events = w.events, windows = w.windows, monitors = w.monitors, foreground = w.foreground] {
                return key_down_context(*events, *windows, *monitors, *foreground);
            },
        .start_segmenter =
            [&runtime = w.runtime, events = w.events, transcribe](settings::Settings settings,
                                                                  stream::ChunkReceiver audio) {
                return stream::live_segmenter(runtime, events, std::move(settings), transcribe, std::move(audio));
            },
        .usage_snapshot = [&usage = w.engines.usage] { return usage.snapshot(); },
        .now_ms = w.engines.now_ms,
        .start_prewarm =
            [&runtime = w.runtime, http = w.state.http, url = usage::transcribe_url(w.engines.accounts.backend)] {
                runtime.spawn([http, url] { ultra::prewarm_cloud(*http, url); });
            },
        .start_microphone = [capture = w.capture](audio::SampleSink sink) {
            return audio::start_microphone(capture, std::move(sink));
        },
        .start_level_meter =
            [events = w.events](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<audio::LevelCell> level) {
                // The meter thread is detached, so it ends only through the stop flag it is given.
                std::thread(audio::level_meter_thread, events, std::move(stop), std::move(level),
                            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })
                    .detach();
            },
        .start_finish =
            [&runtime = w.runtime, finishing](FinishJob job) {
                // The job is moved into the task, so the controller keeps nothing of it after
                // handing it over.
                runtime.spawn(
                    [finishing, job = std::move(job)]() mutable { finish_dictation(*finishing, std::move(job)); });
            },
        .now = {},
        .log = {},
        .backend_configured = w.engines.accounts.backend.configured(),
    };
}

}  // namespace

std::thread start_controller_thread(const DictationWiring& wiring, hotkey::CommandReceiver commands) {
    // The services are moved into the new thread, which owns them from then on.
    return std::thread(controller_thread, make_controller_services(wiring), std::move(commands));
}

}  // namespace quillora::controller
