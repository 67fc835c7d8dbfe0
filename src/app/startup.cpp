#include "app/startup.h"

#include "app/app_config.h"
#include "app/commands/account_commands.h"
#include "app/commands/app_commands.h"
#include "app/commands/google_commands.h"
#include "app/commands/system_commands.h"
#include "app/install_record.h"
#include "app/shell_handlers.h"
#include "auth/accounts.h"
#include "auth/google_browser.h"
#include "auth/google_sign_in.h"
#include "auth/session.h"
#include "clipboard/paste.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/runtime.h"
#include "controller/hud.h"
#include "controller/wiring.h"
#include "history/history.h"
#include "hotkey/command_channel.h"
#include "hotkey/keyboard_hook.h"
#include "local_stt/engine.h"
#include "local_stt/whisper_cpp.h"
#include "platform/linux/audio/pulse_capture.h"
#include "platform/linux/system/instance_lock.h"
#include "platform/linux/system/posix_spawner.h"
#include "platform/linux/system/xdg_autostart.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "platform/linux/x11/x11_foreground.h"
#include "platform/linux/x11/x11_key_sender.h"
#include "platform/linux/x11/x11_monitors.h"
#include "stream/live_segmenter.h"
#include "stt/transcribe.h"
#include "update/self_update.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace quillora::app {

bool dictation_ready(const settings::Settings& settings, bool backend_configured,
                     const std::optional<usage::Status>& usage, std::uint64_t now_ms, const LocalModels& models) {
    if (stt::cloud_in_use(settings, backend_configured, usage, now_ms)) return true;
    return models.present(models.resolve(settings.local_model));
}

bool show_main_window_at_start(const settings::Settings& settings, bool autostart, bool backend_configured,
                               const std::function<bool()>& has_session, const std::function<bool()>& ready) {
    return !(settings.onboarded && autostart && (!backend_configured || has_session()) && ready());
}

namespace {

// Everything start-up makes that lives until the process ends. Made once; the
// process ends without destroying it (run ends with _Exit).
struct Program {
    explicit Program(const StartupConstants& c)
        : accounts(auth::BackendConfig{c.backend_url, c.publishable_key}),
          local(std::make_shared<local_stt::LocalStt>(local_stt::whisper_cpp_backend())),
          engines{runtime, accounts, usage, *local} {}

    common::Runtime runtime;
    state::AppState state;
    auth::Accounts accounts;
    usage::UsageCache usage;
    std::shared_ptr<local_stt::LocalStt> local;
    stt::Engines engines;
    std::shared_ptr<hotkey::KeyboardHook> hook = std::make_shared<hotkey::KeyboardHook>();
    update::UpdateState update_state;
    auth::GoogleSignInState google_sign_in;
    std::shared_ptr<platform::AudioCapture> capture = platform::pulse::make_pulse_capture();
    // The X11 layers of dictation; their connections open on first use.
    std::shared_ptr<platform::Monitors> monitors = std::make_shared<platform::x11::X11Monitors>();
    std::shared_ptr<platform::Foreground> foreground = std::make_shared<platform::x11::X11Foreground>();
    // Served by a thread of its own, so that neither the paste nor other
    // applications wait for the main loop.
    std::shared_ptr<platform::Clipboard> clipboard = std::make_shared<platform::x11::X11Clipboard>();
    // One per process: the saved clipboard and the paste generation live in it.
    clipboard::Paster paster{clipboard, std::make_shared<platform::x11::X11KeySender>()};
    std::shared_ptr<platform::Spawner> spawner = std::make_shared<platform::posix::PosixSpawner>();
};

// The shell outlives everything start-up hands it to.
template <class T>
std::shared_ptr<T> unowned(T& object) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

}  // namespace

void setup_app(App& app, const StartupConstants& constants) {
    static Program* const program = new Program(constants);
    Program& p = *program;
    platform::Shell& shell = app.shell;

    // 1-2. Folders and version. The configuration and data folder are one.
    const std::filesystem::path data = data_dir(app.config.identifier, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    const std::filesystem::path settings_path = data / "settings.json";
    const std::string& version = constants.version;

    // 3-4. Install record; a reinstall starts afresh.
    const bool reinstalled = check_install_record(data, version, running_executable());
    if (reinstalled) reset_after_reinstall(data);

    // 5-7.
    local_stt::silence_whisper_logs();
    p.local->set_models_dir(data / "models");
    {
        std::error_code ignored;
        std::filesystem::remove(data / "cloud_usage.json", ignored);
    }
    // Temporaries of saves that a crash or a kill cut short.
    common::remove_leftover_temporaries(data);

    // 8. The saved session; a file that does not read is left for the account code.
    p.accounts.store.load(auth::load_session_file(data / "auth.json"));
    p.accounts.store.set_auth_file_path(data / "auth.json");

    // 9-10. Settings and the dictation key.
    settings::Settings settings;
    if (auto loaded = settings::load_settings_file(settings_path)) {
        settings = std::move(*loaded);
        if (reinstalled) reset_settings_after_reinstall(settings, settings_path);
    }
    p.hook->publish_hotkey(settings.hotkey);

    // 11-12. Started at login with dictation ready: stay in the tray.
    const bool show = show_main_window_at_start(
        settings, autostart_flag(app.args), p.accounts.backend.configured(), [&] { return p.accounts.store.has_session(); },
        [&] {
            LocalModels models{[&](std::string_view m) { return p.local->resolve_local_model(m); },
                               [&](std::string_view id) { return p.local->model_file_present(id); }};
            return dictation_ready(settings, p.accounts.backend.configured(), p.usage.snapshot(), usage::now_millis(),
                                   models);
        });

    // 13.
    p.local->warm_up_local_model(settings, stt::cloud_in_use(settings, p.accounts.backend.configured(),
                                                             p.usage.snapshot(), usage::now_millis()));

    // 14-16. History, the shared HTTP client, the shared state.
    history::History history{data / "history.json", {}};
    if (auto entries = history::load_history_file(history.path)) history.entries = std::move(*entries);
    p.state.settings_path = settings_path;
    p.state.data_dir = data;
    p.state.http = std::make_shared<common::HttpClient>();
    p.state.settings = std::move(settings);
    p.state.history = std::move(history);

    std::shared_ptr<platform::EventSink> events = unowned<platform::EventSink>(shell);
    update::UpdaterConfig updater{constants.update_endpoint, constants.update_pubkey, version, {}};
    register_app_commands(app.commands,
                          AppCommandServices{p.state, p.runtime, version, *p.hook, p.local, p.accounts, p.usage, events,
                                             p.capture, constants.model_repo, updater, p.update_state,
                                             p.google_sign_in.cancel,
                                             [spawner = p.spawner] { open_microphone_settings(*spawner); }});
    register_system_commands(app.commands, p.runtime, p.state, p.capture, p.spawner, *p.local,
                             controller::make_transcriber(p.state, p.engines),
                             std::make_shared<platform::xdg::XdgAutostart>());
    register_account_commands(app.commands, p.runtime, p.accounts, p.state.http);
    register_google_commands(app.commands, p.runtime, p.accounts, p.state.http, p.google_sign_in,
                             std::make_shared<auth::XdgOpener>(), shell, EmbeddedAssets::compiled());
    app.release_model = [local = p.local] { local->release_model(); };

    // 17. Token renewal: at once, then hourly, for the life of the process.
    p.runtime.spawn([&p](const common::CancelToken& token) {
        auth::token_refresh_task(
            p.accounts, [&p] { return p.state.http; }, [token](std::chrono::seconds d) { return token.sleep_for(d); });
    });

    // 18-19. Tray, then the overlay spread over the monitor under the pointer.
    create_main_tray(shell, app.config);
    shell.hand_copies_to(p.clipboard);
    if (shell.has_window("overlay")) {
        make_overlay_click_through(shell);
        controller::place_overlay(shell, *p.monitors);
    }

    // 20-21. The command channel between the keyboard hook and the controller.
    auto [sender, receiver] = hotkey::command_channel();
    p.hook->create_state(std::move(sender));
    std::thread([hook = p.hook] { hotkey::keyboard_hook_thread(*hook); }).detach();
    const controller::DictationWiring dictation{p.state,
                                                p.runtime,
                                                p.engines,
                                                p.hook->hook_reset_flag,
                                                p.paster,
                                                events,
                                                unowned<platform::WindowControl>(shell),
                                                p.monitors,
                                                p.foreground,
                                                p.capture};
    controller::start_controller_thread(dictation, std::move(receiver)).detach();

    // 22. Periodic update checks; never awaited.
    update::spawn_update_check_loop(p.runtime, updater, p.update_state, *events);

    // 23.
    if (show) show_main_window(shell);
}

void run_program(int argc, char** argv, const StartupConstants& constants, ShellFactory make_shell) {
    run(
        argc, argv, [constants](App& app) { setup_app(app, constants); },
        [](const AppConfig& config) { return std::make_unique<platform::posix::InstanceLock>(config.identifier); },
        std::move(make_shell));
}

}  // namespace quillora::app
