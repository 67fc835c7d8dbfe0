/*
 * Takes the process from configuration to exit: the one-copy check, the shell and its handlers,
 * the windows, the setup hook, serving later starts, then the loop. Every path shown ends through
 * std::_Exit, so no destructors run. That is why the handlers may capture locals such as commands
 * and shell_ref by reference.
 */
#include "app/run.h"

#include "app/commands/bridge.h"
#include "app/instance_check.h"
#include "app/shell_handlers.h"
#include "build_config.h"
#include "common/error.h"
#include "common/log.h"

#include <cstdio>
#include <cstdlib>

namespace quillora::app {
namespace {

// Logs, flushes every output stream so the line is not lost, and ends with code 101 without
// running destructors or exit handlers.
[[noreturn]] void fatal(const std::string& message) {
    common::log_line("app", message);
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace

// Only an exact match counts: "--autostart=1" or any other variant does not.
bool autostart_flag(const std::vector<std::string>& args) {
    for (const std::string& arg : args)
        if (arg == "--autostart") return true;
    return false;
}

void run(int argc, char** argv, SetupHook setup, InstanceLookup find_instance, ShellFactory make_shell) {
    const EmbeddedAssets& assets = EmbeddedAssets::compiled();
    BuildValues values{build::version, build::update_endpoint, build::update_pubkey};
    const AppConfig config = build_on_context_thread([&] { return build_context(assets, values); });
    std::vector<std::string> args(argv, argv + argc);

    // A second start hands over to the first before it opens anything. Lives
    // as long as the process: the claim ends with it.
    InstanceCheck instance;
    // Without a lookup the check is skipped: the claim stays empty, nothing is served later, and
    // start-up goes on as the only copy.
    if (find_instance) {
        const std::unique_ptr<platform::SingleInstance> lookup = find_instance(config);
        instance = check_single_instance(*lookup, autostart_flag(args));
    }
    // _Exit does not flush standard streams, so the flush is what makes this line appear.
    if (instance.already_running) {
        common::log_line("app", "Quillora is already running");
        std::fflush(nullptr);
        std::_Exit(0);
    }

    CommandTable commands;
    // Null until the shell exists, because the handlers are built before it. An event arriving
    // during construction is ignored, and a close request then is allowed.
    platform::Shell* shell_ref = nullptr;
    platform::ShellOptions options;
    options.app_id = config.identifier;
    options.default_icon_png = config.default_window_icon;
    // Serves page files from the embedded assets; an unknown path yields nullopt, so the shell
    // treats it as missing.
    options.assets = [&assets](std::string_view path) -> std::optional<platform::PageAsset> {
        auto body = assets.body(path);
        if (!body) return std::nullopt;
        return platform::PageAsset{std::move(*body), content_type_for(path)};
    };
    options.handlers.on_page_message = [&commands](std::string_view, std::string message, platform::MessageReply reply) {
        dispatch_page_message(commands, message, std::move(reply));
    };
    options.handlers.on_close_requested = [&shell_ref](std::string_view window) {
        return shell_ref && handle_close_requested(*shell_ref, window);
    };
    options.handlers.on_tray_item = [&shell_ref](std::string_view id) {
        if (shell_ref) handle_tray_menu(*shell_ref, id);
    };

    std::unique_ptr<platform::Shell> shell;
    try {
        shell = make_shell ? make_shell(std::move(options)) : platform::make_desktop_shell(std::move(options));
    } catch (...) {
        fatal("error while building Quillora: " + common::error_chain(std::current_exception()));
    }
    shell_ref = shell.get();

    // release_model starts empty. The setup hook may fill it, and it runs once after the loop
    // ends.
    App app{*shell, config, commands, std::move(args), {}};
    try {
        // Windows are created before setup so the hook can find them; a throw from either step
        // ends the process with code 101.
        for (const platform::WindowSpec& window : config.windows) shell->create_window(window);
        if (setup) setup(app);
    } catch (...) {
        fatal("Failed to setup app: " + common::error_chain(std::current_exception()));
    }
    // Serving starts only after setup, so a later start's show request finds the main window
    // already created. A failure here is only logged, and this copy keeps running.
    if (instance.claim) {
        try {
            instance.claim->serve([windows = shell.get()] { show_main_window(*windows); });
        } catch (...) {
            common::log_line("app", "later starts cannot reach this copy: " +
                                        common::error_chain(std::current_exception()));
        }
    }

    // The loop's exit code becomes the process's; the model release runs between the loop and
    // _Exit.
    int code = shell->run();
    handle_run_event(RunEvent::exit, app.release_model);
    // The hook, controller and runtime threads are not joined: the process
    // simply ends.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace quillora::app
