#pragma once
// The commands that reach outside the program: launch at login, the data
// folder in the file manager, the sound settings, the microphone probe, and
// the end of the main window's test recording.
//
// Start-up registers them all with:
//
//   void register_system_commands(CommandTable& table, common::Runtime& runtime, state::AppState& state,
//                                 std::shared_ptr<platform::AudioCapture> capture,
//                                 std::shared_ptr<platform::Spawner> spawner, local_stt::LocalStt& local,
//                                 stream::Transcriber transcribe, std::shared_ptr<platform::LaunchAtLogin> launch);
//
// request_permission calls open_microphone_settings(*spawner) for "microphone".

#include "app/commands/dispatcher.h"
#include "common/runtime.h"
#include "platform/audio_capture.h"
#include "platform/launch_at_login.h"
#include "platform/spawner.h"
#include "state/app_state.h"
#include "stream/live_segmenter.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace quillora::local_stt {
class LocalStt;
}

namespace quillora::app {

// Shows `data_dir` in the file manager (xdg-open). Does not wait; a start
// failure is ignored.
void reveal_data_folder(platform::Spawner& spawner, const std::filesystem::path& data_dir);

// Opens the desktop's sound settings on the input page: the first of
// `gnome-control-center sound` and `pavucontrol -t 4` that starts. Does not
// wait; when neither starts nothing happens.
void open_microphone_settings(platform::Spawner& spawner);

// Records the default microphone for `listen` and answers whether any sample
// was not exactly zero. Throws the microphone's start error. The capture is
// released before it returns, in every case. Blocks for at least `listen`.
bool probe_microphone(std::shared_ptr<platform::AudioCapture> capture,
                      std::chrono::milliseconds listen = std::chrono::milliseconds(700));

// get_launch_at_login, set_launch_at_login, reveal_data_folder (loop thread),
// request_microphone (blocking pool) and stop_test_recording (task).
// Everything given must outlive the table.
void register_system_commands(CommandTable& table, common::Runtime& runtime, state::AppState& state,
                              std::shared_ptr<platform::AudioCapture> capture,
                              std::shared_ptr<platform::Spawner> spawner, local_stt::LocalStt& local,
                              stream::Transcriber transcribe, std::shared_ptr<platform::LaunchAtLogin> launch);

}  // namespace quillora::app
