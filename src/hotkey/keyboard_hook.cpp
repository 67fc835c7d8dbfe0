/*
 * Implements the dictation-key state machine. handle_key_event picks the watched key from
 * hotkey_index, takes state_lock_, and passes that key's events to key_down and key_up, which
 * update HookState and send Press, Lock, Release or Cancel through its sender. Every event is
 * ignored until create_state has stored the state.
 */
#include "hotkey/keyboard_hook.h"

#include <utility>

namespace quillora::hotkey {
namespace {

using namespace std::chrono_literals;

constexpr auto tap_limit = 300ms;   // a hold shorter than this is a tap
constexpr auto lock_window = 400ms;  // a press at most this long after a tap locks

// Clock differences never go negative, whatever the injected clock does.
std::chrono::steady_clock::duration since(Instant earlier, Instant now) {
    // Clamps at zero, so a clock that steps back makes the gap count as 0 instead of a huge
    // unsigned-looking span.
    return now > earlier ? now - earlier : std::chrono::steady_clock::duration::zero();
}

}  // namespace

platform::Key watched_key(std::uint8_t hotkey_index) {
    switch (hotkey_index) {
        case 1: return platform::Key::right_super;
        case 2: return platform::Key::right_alt;
        default: return platform::Key::right_ctrl;
    }
}

KeyboardHook::KeyboardHook(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

bool KeyboardHook::create_state(CommandSender sender) {
    std::lock_guard guard(state_lock_);
    if (state_) return false;
    state_.emplace(std::move(sender));
    return true;
}

void KeyboardHook::handle_key_event(const platform::KeyEvent& event) {
    // Read once per event, so each event is judged against a single key even if publish_hotkey
    // runs meanwhile.
    const platform::Key watched = watched_key(hotkey_index.load(std::memory_order_relaxed));
    std::lock_guard guard(state_lock_);
    if (!state_) return;
    HookState& state = *state_;

    // exchange clears the flag as it reads it, so each store by the controller leaves hands-free
    // mode once. The next press is then a plain Press.
    if (hook_reset_flag.exchange(false)) state.hands_free = false;

    if (event.key == watched) {
        if (event.down)
            key_down(state);
        else
            key_up(state);
        return;
    }
    // Another key: only its first press during a plain hold abandons the
    // recording; releases of other keys mean nothing.
    if (event.down && state.key_down && !state.other_key && !state.hands_free && !state.swallow_release) {
        state.other_key = true;
        state.sender.send(ControllerCommand::Cancel);
    }
}

void KeyboardHook::key_down(HookState& state) {
    if (state.key_down) return;  // auto-repeat
    const Instant now = clock_();
    state.key_down = true;
    state.pressed_at = now;

    // A press while hands-free ends the recording. swallow_release makes key_up ignore this
    // press's release, so no second Release goes out.
    if (state.hands_free) {
        state.hands_free = false;
        state.swallow_release = true;
        state.sender.send(ControllerCommand::Release);
        return;
    }
    state.other_key = false;
    state.sender.send(ControllerCommand::Press);
    // Example: a tap ends at 1000 ms and the next press comes at 1350 ms; 350 ≤ 400, so Press then
    // Lock are sent. Clearing last_tap_at keeps a third quick press from locking again.
    if (state.last_tap_at && since(*state.last_tap_at, now) <= lock_window) {
        state.hands_free = true;
        state.last_tap_at.reset();
        state.sender.send(ControllerCommand::Lock);
    }
}

void KeyboardHook::key_up(HookState& state) {
    if (!state.key_down) return;
    const Instant now = clock_();
    state.key_down = false;
    const bool swallow = std::exchange(state.swallow_release, false);
    if (swallow || state.other_key || state.hands_free) return;

    // A 250 ms hold records a tap time; a hold of 300 ms or more clears it, so only a tap can arm
    // the lock window.
    if (state.pressed_at && since(*state.pressed_at, now) < tap_limit)
        state.last_tap_at = now;
    else
        state.last_tap_at.reset();
    state.sender.send(ControllerCommand::Release);
}

}  // namespace quillora::hotkey
