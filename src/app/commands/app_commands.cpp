/*
 * Implements the program's own page commands as plain functions over the shared AppState and the
 * local model service, and register_app_commands binds each one to a name. Quick bodies become
 * synchronous commands, while those that reach the network, download or update go through
 * add_async as runtime tasks. History is guarded by history_lock and settings by settings_lock,
 * and JSON is built from copies outside those locks.
 */
#include "app/commands/app_commands.h"

#include "app/commands/command_args.h"
#include "app/commands/trial_recording.h"
#include "auth/accounts.h"
#include "auth/session.h"
#include "history/history.h"
#include "hotkey/keyboard_hook.h"
#include "local_stt/catalogue.h"
#include "local_stt/download.h"
#include "local_stt/engine.h"
#include "stt/transcribe.h"
#include "ultra/cloud.h"
#include "usage/usage.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace quillora::app {

// Keys come out in a fixed order: version, data_dir, updates_configured. The path goes through
// path::string().
std::string app_info(std::string_view version, const std::filesystem::path& data_dir, bool updates_configured) {
    common::JsonWriter w;
    w.begin_object();
    w.key("version");
    w.string(version);
    w.key("data_dir");
    w.string(data_dir.string());
    w.key("updates_configured");
    w.boolean(updates_configured);
    w.end_object();
    return w.take();
}

std::string get_settings(const state::AppState& state) {
    // A local copy is serialised, so the JSON writer never works on the shared record.
    const settings::Settings copy = state.settings_snapshot();
    common::JsonWriter w;
    settings::write_settings_value(w, copy);
    return w.take();
}

std::string save_settings(state::AppState& state, const common::JsonValue& args, const SettingsEffects& effects) {
    // read_arg turns a read_settings failure into InvalidArgs, so a malformed object throws before
    // anything is written.
    settings::Settings next = read_arg(args, "save_settings", "settings",
                                       [](const common::JsonValue& v) { return settings::read_settings(v); });
    // Writing the file comes first: if it throws, the hook, the warm-up and the in-memory settings
    // are left as they were.
    settings::write_settings(state.settings_path, next);
    effects.hook.publish_hotkey(next.hotkey);
    if (effects.warm_up) effects.warm_up(next);
    {
        // The exclusive lock is held only for the move; publishing and warm-up already ran on the
        // new values.
        std::unique_lock lock(state.settings_lock);
        state.settings = std::move(next);
    }
    return "null";
}

std::string local_models(const local_stt::LocalStt& local) {
    common::JsonWriter w;
    w.begin_array();
    for (const local_stt::ModelInfo& model : local_stt::model_catalogue()) {
        w.begin_object();
        w.key("id");
        w.string(model.id);
        w.key("name");
        w.string(model.name);
        w.key("description");
        w.string(model.description);
        w.key("size_mb");
        w.uint(model.size_mb);
        w.key("downloaded");
        // Presence is checked on each call, so a download or deletion shows up the next time the
        // list is asked for.
        w.boolean(local.model_file_present(model.id));
        w.key("min_ram_gb");
        w.uint(model.min_ram_gb);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::string machine_info(const local_stt::LocalStt& local) {
    common::JsonWriter w;
    w.begin_object();
    w.key("ram_gb");
    w.f64(local.total_ram_gb());
    w.end_object();
    return w.take();
}

std::string get_permissions() {
    // A fixed answer; nothing is queried.
    return R"({"accessibility":true,"input_monitoring":true,"microphone":true})";
}

std::string request_permission(const common::JsonValue& args, const std::function<void()>& open_microphone_settings) {
    const std::string kind = arg_string(args, "request_permission", "kind");
    // Any other kind, or an empty callback, answers null without doing anything.
    if (kind == "microphone" && open_microphone_settings) {
        try {
            open_microphone_settings();
        } catch (const std::exception&) {
            // The settings page is a courtesy; the answer is null whether or not it opened.
        }
    }
    return "null";
}

std::string get_history(state::AppState& state) {
    std::vector<history::Dictation> copy;
    {
        std::lock_guard lock(state.history_lock);
        copy = state.history.entries;
    }
    return history::serialize_history(copy);
}

std::string delete_dictation(state::AppState& state, const common::JsonValue& args) {
    const std::uint64_t at = arg_u64(args, "delete_dictation", "at");
    // The lock is held through the removal, so no other history change interleaves with it.
    std::lock_guard lock(state.history_lock);
    if (history::remove_dictation(state.history, at) == history::RemoveResult::not_found)
        throw std::runtime_error("That dictation was already deleted");
    return "null";
}

std::string clear_history(state::AppState& state) {
    std::lock_guard lock(state.history_lock);
    state.history.entries.clear();
    history::write_history(state.history);
    return "null";
}

std::string delete_model(local_stt::LocalStt& local, const common::JsonValue& args) {
    local.delete_model(arg_string(args, "delete_model", "id"));
    return "null";
}

std::string cancel_google_sign_in(std::atomic<bool>& cancel) {
    // Only sets the flag and ignores the previous value, so repeated cancels all answer null.
    cancel.exchange(true);
    return "null";
}

void register_app_commands(CommandTable& table, const AppCommandServices& s) {
    state::AppState& state = s.state;
    common::Runtime& runtime = s.runtime;
    // Each lambda below copies this shared pointer, so the local model service lives as long as
    // the table's commands.
    auto local = s.local;

    // updates_set_up is evaluated once, here at registration; every later app_info reports that
    // same value.
    table.add_sync("app_info", [version = s.version, &state, updates = update::updates_set_up(s.updater)](
                                   const common::JsonValue&) { return app_info(version, state.data_dir, updates); });
    table.add_sync("get_settings", [&state](const common::JsonValue&) { return get_settings(state); });
    // Whether the backend is configured is captured once at registration, while the usage snapshot
    // and current time are taken on each save. cloud_in_use combines them with the new settings
    // for warm_up_local_model.
    SettingsEffects effects{s.hook, [local, &usage = s.usage, configured = s.accounts.backend.configured()](
                                        const settings::Settings& next) {
                                local->warm_up_local_model(
                                    next, stt::cloud_in_use(next, configured, usage.snapshot(), usage::now_millis()));
                            }};
    table.add_sync("save_settings", [&state, effects](const common::JsonValue& args) {
        return save_settings(state, args, effects);
    });
    table.add_sync("local_models", [local](const common::JsonValue&) { return local_models(*local); });
    table.add_sync("machine_info", [local](const common::JsonValue&) { return machine_info(*local); });
    // The pages were written for one desktop platform and name its keys.
    table.add_sync("platform_name", [](const common::JsonValue&) { return json_string("windows"); });
    table.add_sync("get_permissions", [](const common::JsonValue&) { return get_permissions(); });
    table.add_sync("request_permission", [open = s.open_microphone_settings](const common::JsonValue& args) {
        return request_permission(args, open);
    });
    table.add_sync("get_history", [&state](const common::JsonValue&) { return get_history(state); });
    table.add_sync("delete_dictation", [&state](const common::JsonValue& args) { return delete_dictation(state, args); });
    table.add_sync("clear_history", [&state](const common::JsonValue&) { return clear_history(state); });
    table.add_sync("start_test_recording", [&state, capture = s.capture](const common::JsonValue&) {
        return start_test_recording(state, capture);
    });
    table.add_sync("delete_model", [local](const common::JsonValue& args) { return delete_model(*local, args); });
    table.add_sync("cancel_google_sign_in", [&cancel = s.google_sign_in_cancel](const common::JsonValue&) {
        return cancel_google_sign_in(cancel);
    });

    add_async(table, runtime, "download_model",
              [&state, local, events = s.events, repo = s.model_repo](const common::JsonValue& args) {
                  // The id is read before anything else, so an invalid one fails before any
                  // download starts.
                  const std::string id = arg_string(args, "download_model", "id");
                  local_stt::download_model(*local, *state.http, *events, repo, id);
                  return std::string("null");
              });
    add_async(table, runtime, "cloud_usage", [&state, &accounts = s.accounts, &usage = s.usage](const common::JsonValue&) {
        return usage::usage_json(ultra::cloud_usage(accounts, *state.http, usage));
    });
    add_async(table, runtime, "auth_status", [&state, &accounts = s.accounts](const common::JsonValue&) {
        return auth::auth_status_json(auth::auth_status(accounts, *state.http));
    });
    add_async(table, runtime, "sign_out", [&state, &accounts = s.accounts](const common::JsonValue&) {
        return auth::auth_status_json(auth::sign_out(accounts, *state.http));
    });
    add_async(table, runtime, "check_update",
              [config = s.updater, &update_state = s.update_state](const common::JsonValue&) {
                  return update::check_update(config, update_state);
              });
    add_async(table, runtime, "install_update",
              [config = s.updater, &update_state = s.update_state, events = s.events,
               data_dir = state.data_dir](const common::JsonValue&) -> std::string {
                  update::install_update(config, update_state, *events, data_dir);
                  // Returns only by failing; a success ends the process.
                  throw std::runtime_error("The update could not be installed.");
              });
}

}  // namespace quillora::app
