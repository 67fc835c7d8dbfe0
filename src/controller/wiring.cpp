#include "controller/wiring.h"

#include "audio/microphone.h"
#include "controller/hud.h"
#include "ultra/cloud.h"
#include "usage/usage.h"

#include <utility>

namespace quillora::controller {

stream::Transcriber make_transcriber(const state::AppState& state, const stt::Engines& engines) {
    return [http = state.http, &engines](std::vector<float> samples, const settings::Settings& settings) {
        return stt::transcribe_audio(std::move(samples), *http, settings, engines);
    };
}

FinishServices make_finish_services(const DictationWiring& w) {
    FinishServices s{w.state, w.runtime, w.events, make_transcriber(w.state, w.engines), {}, {}, {}, {}, {}, {}};
    s.paste = [paster = w.paster](const std::string& text) mutable { paster.paste_text(text); };
    s.usage_snapshot = [&usage = w.engines.usage] { return usage.snapshot(); };
    s.now_ms = w.engines.now_ms ? w.engines.now_ms : std::function<std::uint64_t()>(usage::now_millis);
    s.now = std::chrono::steady_clock::now;
    return s;
}

ControllerServices make_controller_services(const DictationWiring& w) {
    ControllerServices s{w.state, w.events, w.hook_reset_flag, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    s.key_down_context = [events = w.events, windows = w.windows, monitors = w.monitors,
                          foreground = w.foreground] {
        return key_down_context(*events, *windows, *monitors, *foreground);
    };
    s.start_segmenter = [&runtime = w.runtime, events = w.events, transcribe = make_transcriber(w.state, w.engines)](
                            settings::Settings settings, stream::ChunkReceiver audio) {
        return stream::live_segmenter(runtime, events, std::move(settings), transcribe, std::move(audio));
    };
    s.usage_snapshot = [&usage = w.engines.usage] { return usage.snapshot(); };
    s.now_ms = w.engines.now_ms ? w.engines.now_ms : std::function<std::uint64_t()>(usage::now_millis);
    s.start_prewarm = [&runtime = w.runtime, http = w.state.http,
                       url = usage::transcribe_url(w.engines.accounts.backend)] {
        runtime.spawn([http, url] { ultra::prewarm_cloud(*http, url); });
    };
    s.start_microphone = [capture = w.capture](audio::SampleSink sink) {
        return audio::start_microphone(capture, std::move(sink));
    };
    s.start_level_meter = [events = w.events](std::shared_ptr<std::atomic<bool>> stop,
                                              std::shared_ptr<audio::LevelCell> level) {
        std::thread(audio::level_meter_thread, events, std::move(stop), std::move(level),
                    [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })
            .detach();
    };
    s.now = std::chrono::steady_clock::now;
    auto finishing = std::make_shared<const FinishServices>(make_finish_services(w));
    s.start_finish = [&runtime = w.runtime, finishing](FinishJob job) {
        runtime.spawn([finishing, job = std::move(job)]() mutable { finish_dictation(*finishing, std::move(job)); });
    };
    return s;
}

std::thread start_controller_thread(const DictationWiring& wiring, hotkey::CommandReceiver commands) {
    return std::thread(controller_thread, make_controller_services(wiring), std::move(commands));
}

}  // namespace quillora::controller
