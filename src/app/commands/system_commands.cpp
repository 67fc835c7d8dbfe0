/*
 * Registers the commands that reach outside the program: launch at login, the data folder and
 * sound settings opened through spawned programs, the microphone probe, and the end of the test
 * recording. Every spawn goes through try_spawn, which turns a start failure into a logged line
 * and false, so open_microphone_settings can fall back to a second program. Synchronous bodies
 * answer JSON literals such as "true", "false" or "null". The test-recording body reaches its
 * model check and transcriber through a TestTranscriptionServices value.
 */
#include "app/commands/system_commands.h"

#include "app/commands/command_args.h"
#include "app/commands/trial_transcription.h"
#include "audio/microphone.h"
#include "common/error.h"
#include "common/log.h"
#include "controller/batch.h"
#include "local_stt/engine.h"

#include <mutex>
#include <thread>
#include <utility>

namespace quillora::app {

namespace {

// Starts `argv`; false, with one line on standard error, when it cannot.
bool try_spawn(platform::Spawner& spawner, const std::vector<std::string>& argv) {
    try {
        spawner.spawn(argv);
        return true;
    } catch (const std::exception& e) {
        // argv.front() names the program in the log line; every caller in this file passes a
        // non-empty argv.
        common::log_line("app", "could not start " + argv.front() + ": " + common::error_chain(e));
        return false;
    }
}

}  // namespace

void reveal_data_folder(platform::Spawner& spawner, const std::filesystem::path& data_dir) {
    try_spawn(spawner, {"xdg-open", data_dir.string()});
}

void open_microphone_settings(platform::Spawner& spawner) {
    // pavucontrol is tried only when gnome-control-center could not be started.
    if (try_spawn(spawner, {"gnome-control-center", "sound"})) return;
    try_spawn(spawner, {"pavucontrol", "-t", "4"});
}

bool probe_microphone(std::shared_ptr<platform::AudioCapture> capture, std::chrono::milliseconds listen) {
    // The cell is shared with the sink, so the peak outlives the microphone and can still be read
    // after the microphone stops.
    auto peak = std::make_shared<audio::PeakCell>();
    {
        audio::Microphone microphone = audio::start_microphone(std::move(capture), audio::peak_meter_sink(peak));
        std::this_thread::sleep_for(listen);
    }  // released: the sink and its share of the cell are gone
    // By now the microphone is released, so the peak read under the cell's lock is final; pure
    // silence leaves it at zero and answers false.
    std::lock_guard lock(peak->lock);
    return peak->peak > 0.0f;
}

void register_system_commands(CommandTable& table, common::Runtime& runtime, state::AppState& state,
                              std::shared_ptr<platform::AudioCapture> capture,
                              std::shared_ptr<platform::Spawner> spawner, local_stt::LocalStt& local,
                              stream::Transcriber transcribe, std::shared_ptr<platform::LaunchAtLogin> launch) {
    table.add_sync("get_launch_at_login", [launch](const common::JsonValue&) {
        return std::string(launch->enabled() ? "true" : "false");
    });
    table.add_sync("set_launch_at_login", [launch](const common::JsonValue& args) {
        const bool enabled = arg_bool(args, "set_launch_at_login", "enabled");
        launch->set_enabled(enabled);
        return std::string("null");
    });
    table.add_sync("reveal_data_folder", [spawner, &state](const common::JsonValue&) {
        reveal_data_folder(*spawner, state.data_dir);
        return std::string("null");
    });
    add_blocking(table, runtime, "request_microphone", [capture](const common::JsonValue&) {
        return std::string(probe_microphone(capture) ? "true" : "false");
    });

    // The services value holds state and local by reference and the transcriber by value, and it
    // is copied into the async handler, so every stop call reaches the same AppState slot.
    TestTranscriptionServices services{
        .state = state,
        .model_present = [&local](std::string_view id) { return local.model_file_present(id); },
        .transcribe =
            [&runtime, transcribe = std::move(transcribe)](const settings::Settings& settings,
                                                           std::span<const float> samples) {
                return controller::batch_transcribe(runtime, transcribe, settings, samples);
            },
    };
    add_async(table, runtime, "stop_test_recording", [services](const common::JsonValue& args) {
        const auto model = arg_optional_string(args, "stop_test_recording", "model");
        return test_transcription_json(stop_test_recording(services, model));
    });
}

}  // namespace quillora::app
