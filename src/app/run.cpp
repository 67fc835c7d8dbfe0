#include "app/run.h"

#include "app/commands/bridge.h"
#include "app/shell_handlers.h"
#include "build_config.h"
#include "common/error.h"
#include "common/log.h"

#include <cstdio>
#include <cstdlib>

namespace quillora::app {
namespace {

[[noreturn]] void fatal(const std::string& message) {
    common::log_line("app", message);
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace

void run(int argc, char** argv, SetupHook setup) {
    const EmbeddedAssets& assets = EmbeddedAssets::compiled();
    BuildValues values{build::version, build::update_endpoint, build::update_pubkey};
    const AppConfig config = build_on_context_thread([&] { return build_context(assets, values); });

    CommandTable commands;
    platform::Shell* shell_ref = nullptr;
    platform::ShellOptions options;
    options.app_id = config.identifier;
    options.default_icon_png = config.default_window_icon;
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
        shell = platform::make_desktop_shell(std::move(options));
    } catch (...) {
        fatal("error while building Quillora: " + common::error_chain(std::current_exception()));
    }
    shell_ref = shell.get();

    App app{*shell, config, commands, std::vector<std::string>(argv, argv + argc), {}};
    try {
        for (const platform::WindowSpec& window : config.windows) shell->create_window(window);
        if (setup) setup(app);
    } catch (...) {
        fatal("Failed to setup app: " + common::error_chain(std::current_exception()));
    }

    int code = shell->run();
    handle_run_event(RunEvent::exit, app.release_model);
    // The hook, controller and runtime threads are not joined: the process
    // simply ends.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace quillora::app
