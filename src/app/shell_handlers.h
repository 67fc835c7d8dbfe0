#pragma once
// What the event loop does with the tray menu, window close requests and the
// end of the loop, and how the main window is brought to the front.

#include "app/app_config.h"
#include "platform/shell.h"

#include <functional>
#include <string_view>

namespace quillora::app {

// The tray: id "main", tooltip "Quillora", the default window icon, and the
// items "open", "updates" and "quit".
platform::TraySpec main_tray(const AppConfig& config);

// Builds the tray with main_tray. Throws the shell's error.
void create_main_tray(platform::Shell& shell, const AppConfig& config);

// Lets every click pass through the overlay window; a failure is ignored.
void make_overlay_click_through(platform::Shell& shell);

// Shows the main window, restores it when minimised and focuses it. Does
// nothing when there is no such window. Safe from any thread.
void show_main_window(platform::WindowControl& windows);

// A tray menu item was chosen: "open" shows the main window; "updates" shows
// it, then sends "check-updates" (null) to it; "quit" ends the loop with exit
// code 0; any other id does nothing.
void handle_tray_menu(platform::Shell& shell, std::string_view item_id);

// A close request for `window`: for "main" the close is prevented and the
// window hidden (answers true: keep it); every other window closes as usual.
bool handle_close_requested(platform::WindowControl& windows, std::string_view window);

enum class RunEvent { exit };

// The loop's run events. At exit it calls `release_model` (the hook that
// empties the loaded speech model's slot), when one is set; a throwing hook is
// logged and the exit goes on.
void handle_run_event(RunEvent event, const std::function<void()>& release_model);

}  // namespace quillora::app
