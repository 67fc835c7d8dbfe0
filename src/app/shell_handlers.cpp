/*
 * Holds the names that shell events are matched against: the tray items "open", "updates" and
 * "quit", the windows "main" and "overlay", and the event "check-updates". The tray and close
 * handlers act only on those names and ignore the rest. The run-event handler calls the release
 * hook at exit and logs a failure rather than passing it on.
 */
#include "app/shell_handlers.h"

#include "common/error.h"
#include "common/log.h"

namespace quillora::app {

platform::TraySpec main_tray(const AppConfig& config) {
    platform::TraySpec tray;
    tray.id = "main";
    tray.tooltip = "Quillora";
    tray.icon_png = config.default_window_icon;
    tray.items = {
        {"open", "Settings\u2026"},
        {"updates", "Check for Updates\u2026"},
        {"quit", "Quit"},
    };
    return tray;
}

void create_main_tray(platform::Shell& shell, const AppConfig& config) {
    shell.create_tray(main_tray(config));
}

void make_overlay_click_through(platform::Shell& shell) {
    // Nothing is tried without an overlay window. Only a std::exception is caught and logged;
    // other exceptions propagate.
    if (!shell.has_window("overlay")) return;
    try {
        shell.set_ignore_mouse("overlay", true);
    } catch (const std::exception& e) {
        common::log_line("app", std::string("the overlay could not be made to ignore the mouse: ") + e.what());
    }
}

void show_main_window(platform::WindowControl& windows) {
    windows.show_window("main");
}

void handle_tray_menu(platform::Shell& shell, std::string_view item_id) {
    if (item_id == "open") {
        show_main_window(shell);
    } else if (item_id == "updates") {
        show_main_window(shell);
        // The window is shown before the event is sent; the payload is the JSON text null.
        shell.emit_to("main", "check-updates", "null");
    } else if (item_id == "quit") {
        shell.quit(0);
    }
}

bool handle_close_requested(platform::WindowControl& windows, std::string_view window) {
    if (window != "main") return false;
    windows.hide_window("main");
    return true;
}

void handle_run_event(RunEvent event, const std::function<void()>& release_model) {
    // Catching everything keeps a failing release from stopping the exit.
    if (event != RunEvent::exit || !release_model) return;
    try {
        release_model();
    } catch (...) {
        common::log_line("app", "releasing the speech model failed: " + common::error_chain(std::current_exception()));
    }
}

}  // namespace quillora::app
