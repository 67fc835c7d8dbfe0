#pragma once
// The application's own commands: information about the program and the
// machine, the settings, the history, the test recording, the on-device
// models and the cancel of a Google sign-in; plus the routes to the commands
// that other modules implement (model download, account status and sign-out,
// cloud usage, self-update).
//
// Each body is a plain function: arguments in, JSON text out, an exception
// whose own message is the answer when it fails.

#include "app/commands/dispatcher.h"
#include "common/json.h"
#include "common/runtime.h"
#include "platform/audio_capture.h"
#include "platform/events.h"
#include "state/app_state.h"
#include "update/self_update.h"
#include "update/updater.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillora::auth {
struct Accounts;
}
namespace quillora::hotkey {
class KeyboardHook;
}
namespace quillora::local_stt {
class LocalStt;
}
namespace quillora::usage {
class UsageCache;
}

namespace quillora::app {

// {"version":…,"data_dir":…,"updates_configured":…}: the last tells the pages
// whether this build can update itself at all.
std::string app_info(std::string_view version, const std::filesystem::path& data_dir, bool updates_configured);
// The settings in memory, compact, keys in the order of settings.json.
std::string get_settings(const state::AppState& state);

// What a saved setting changes beyond the file and memory.
struct SettingsEffects {
    hotkey::KeyboardHook& hook;  // its hotkey_index follows the new key at once
    // Repeats the decision whether the on-device model is loaded ahead of use.
    std::function<void(const settings::Settings&)> warm_up;
};
// Reads `settings` (absent keys take their defaults), writes settings.json,
// and only once that succeeded publishes the key, warms up and swaps the
// record in memory. A failed read or write changes nothing.
std::string save_settings(state::AppState& state, const common::JsonValue& args, const SettingsEffects& effects);

// The model catalogue with each file's presence, in catalogue order.
std::string local_models(const local_stt::LocalStt& local);
// {"ram_gb":…}
std::string machine_info(const local_stt::LocalStt& local);
// {"accessibility":true,"input_monitoring":true,"microphone":true}
std::string get_permissions();
// "microphone" opens the sound settings; every other kind does nothing.
std::string request_permission(const common::JsonValue& args, const std::function<void()>& open_microphone_settings);

std::string get_history(state::AppState& state);
// Removes every entry with that `at` and writes history.json; "That dictation
// was already deleted" when none matched (nothing written).
std::string delete_dictation(state::AppState& state, const common::JsonValue& args);
// Empties the list and writes history.json, also when it was empty.
std::string clear_history(state::AppState& state);

// Drops a cached model of that id and removes its file; ids that cannot name
// a file in the models folder name nothing there.
std::string delete_model(local_stt::LocalStt& local, const common::JsonValue& args);
std::string cancel_google_sign_in(std::atomic<bool>& cancel);

// Everything the commands above and their routes reach; all of it must
// outlive the table.
struct AppCommandServices {
    state::AppState& state;
    common::Runtime& runtime;
    std::string version;
    hotkey::KeyboardHook& hook;
    std::shared_ptr<local_stt::LocalStt> local;
    auth::Accounts& accounts;
    usage::UsageCache& usage;
    std::shared_ptr<platform::EventSink> events;
    std::shared_ptr<platform::AudioCapture> capture;
    std::string model_repo;                 // base address of the model repository
    update::UpdaterConfig updater;
    update::UpdateState& update_state;
    std::atomic<bool>& google_sign_in_cancel;
    std::function<void()> open_microphone_settings;  // empty: nothing to open
};

// app_info, get_settings, save_settings, local_models, machine_info,
// platform_name, get_permissions, request_permission, get_history,
// delete_dictation, clear_history, start_test_recording, delete_model and
// cancel_google_sign_in on the loop thread; download_model, cloud_usage,
// auth_status, sign_out, check_update and install_update as tasks.
void register_app_commands(CommandTable& table, const AppCommandServices& services);

}  // namespace quillora::app
