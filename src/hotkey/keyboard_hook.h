#pragma once
// The keyboard hook: it turns presses and releases of the dictation key into
// controller commands. Holding the key records (Press ... Release); a press at
// most 400 ms after a tap (a hold under 300 ms) locks hands-free recording
// (Press, Lock) until the next press (Release); another key pressed while the
// dictation key is held abandons the recording (Cancel, once per hold).
//
// The hook follows the key alone: it never learns what the controller did
// with a command, and it never waits for the controller.

#include "hotkey/command_channel.h"
#include "platform/keyboard.h"
#include "settings/settings.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace quillora::hotkey {

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

// The key that a dictation-key index watches: 1 the right Super key, 2 Right
// Alt, and 0, 3 and every unknown value Right Ctrl.
platform::Key watched_key(std::uint8_t hotkey_index);

// What the hook remembers between events.
struct HookState {
    explicit HookState(CommandSender sender_in) : sender(std::move(sender_in)) {}

    CommandSender sender;
    std::optional<Instant> pressed_at;   // last accepted key-down; never cleared
    std::optional<Instant> last_tap_at;  // end of the last tap, until used for a Lock or a long hold ends
    bool key_down = false;               // the dictation key is down as far as we know
    bool other_key = false;              // another key went down during this hold (Cancel sent)
    bool hands_free = false;             // hands-free recording is on as far as we know
    bool swallow_release = false;        // this press ended hands-free; ignore its release
};

// The hook's process-wide state: created once at start-up and shared by the
// hook thread (events), the start-up code and save_settings (dictation key)
// and the controller (reset flag). Tests create a fresh one with their own
// clock.
class KeyboardHook {
public:
    // `clock` is read once per dictation-key event; the default is the
    // steady clock.
    explicit KeyboardHook(MonotonicClock clock = {});
    KeyboardHook(const KeyboardHook&) = delete;
    KeyboardHook& operator=(const KeyboardHook&) = delete;

    // HOTKEY_INDEX: the index of the `hotkey` setting (0 fn, 1 right_command,
    // 2 right_option, 3 right_control). Read at every key event, so a change
    // applies from the next event on. Relaxed ordering is enough.
    std::atomic<std::uint8_t> hotkey_index{0};

    // HOOK_RESET_FLAG: the controller stores true when the recording limit
    // ended a recording; the next event handled here clears it and leaves
    // hands-free mode, so the user's next press starts a new recording.
    std::atomic<bool> hook_reset_flag{false};

    // Stores `hotkey` into hotkey_index (start-up, and save_settings after the
    // settings file was written).
    void publish_hotkey(settings::Hotkey hotkey) {
        hotkey_index.store(static_cast<std::uint8_t>(hotkey), std::memory_order_relaxed);
    }

    // Creates the HookState around `sender`, once: answers false, and drops
    // `sender`, when it already exists. Events before it exists are ignored.
    bool create_state(CommandSender sender);

    // The hook procedure: handles one key event of the desktop. Called on the
    // hook thread only; quick and never blocking (the commands go out on the
    // unbounded channel, and a send to a vanished receiver is dropped).
    void handle_key_event(const platform::KeyEvent& event);

private:
    void key_down(HookState& state);
    void key_up(HookState& state);

    MonotonicClock clock_;
    std::mutex state_lock_;  // only the hook thread takes it, except create_state
    std::optional<HookState> state_;
};

// The body of the keyboard hook thread: watches the desktop's keyboard and
// feeds every event to `hook` until `stop` is requested (start-up never does:
// the thread lives as long as the process). When the watch cannot be set up
// (no X display, no XInput2) it writes "[hotkey] Failed to install keyboard
// hook" and returns; the dictation key then does nothing for this run.
void keyboard_hook_thread(KeyboardHook& hook, std::stop_token stop = {});

}  // namespace quillora::hotkey
