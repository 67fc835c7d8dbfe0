#include "hotkey/keyboard_hook.h"

#include "common/log.h"

#include <utility>

namespace quillora::hotkey {

void keyboard_hook_thread(KeyboardHook& hook, std::stop_token stop) {
    const bool watched = platform::watch_keyboard(
        [&hook](const platform::KeyEvent& event) { hook.handle_key_event(event); }, std::move(stop));
    // No retry: without the watch the dictation key does nothing for this run.
    if (!watched) common::log_line("hotkey", "Failed to install keyboard hook");
}

}  // namespace quillora::hotkey
