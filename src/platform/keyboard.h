#pragma once
// Watching the desktop's keyboard. The watcher only observes: it takes no
// grab, so every key event, the watched ones included, still reaches the
// focused application.

#include <cstdint>
#include <functional>
#include <stop_token>

namespace quillora::platform {

// The keys that can serve as the dictation key; every other key is `other`.
enum class Key : std::uint8_t { other, right_ctrl, right_super, right_alt };

struct KeyEvent {
    Key key;
    bool down;  // pressed (auto-repeat included); false: released
};

using KeyHandler = std::function<void(const KeyEvent&)>;

// Watches every key press and release of the desktop, from any keyboard,
// synthetic events included. Blocks the calling thread and calls `on_event`
// there, once per event and in order, until `stop` is requested; then answers
// true. Answers false at once, having called nothing, when the watch cannot be
// set up (no display to connect to, or the display lacks what the watch
// needs). `on_event` must be quick: the events wait for it.
bool watch_keyboard(const KeyHandler& on_event, std::stop_token stop);

}  // namespace quillora::platform
