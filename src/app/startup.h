#pragma once
// The start-up sequence (the setup hook of run): folders, the install record,
// the saved session, settings and history, the shared state, the tray, the
// overlay, the keyboard hook and the dictation controller, the background
// tasks and every command; last, the main window unless the program was
// started at login with dictation ready.

#include "app/run.h"
#include "settings/settings.h"
#include "usage/usage.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::app {

// The build's addresses and keys; only main reads build_config.h.
struct StartupConstants {
    std::string version;
    std::string backend_url;
    std::string publishable_key;
    std::string update_endpoint;
    std::string update_pubkey;
    std::string model_repo;
};

// What the show rule asks of the on-device engine.
struct LocalModels {
    std::function<std::string(std::string_view local_model)> resolve;
    std::function<bool(std::string_view id)> present;
};

// Whether dictation works right away: the cloud engine while it is chosen
// (a build without backend settings never chooses it) and the usage allows it
// (no snapshot yet, available, or available_at reached), else the resolved
// on-device model's file.
bool dictation_ready(const settings::Settings& settings, bool backend_configured,
                     const std::optional<usage::Status>& usage, std::uint64_t now_ms, const LocalModels& models);

// The main window stays hidden only for an onboarded user started at login
// with a saved session (its expiry not looked at) and dictation ready; tested
// in that order. A build without backend settings asks for no session, since
// nobody can ever sign in there.
bool show_main_window_at_start(const settings::Settings& settings, bool autostart, bool backend_configured,
                               const std::function<bool()>& has_session, const std::function<bool()>& ready);

// The setup hook. Throws (setup fails) only when the data folder cannot be
// resolved, the HTTP client or the tray cannot be built, or a thread cannot be
// started.
void setup_app(App& app, const StartupConstants& constants);

// The whole program: run with setup_app and the desktop's one-copy lock.
[[noreturn]] void run_program(int argc, char** argv, const StartupConstants& constants,
                              ShellFactory make_shell = {});

}  // namespace quillora::app
