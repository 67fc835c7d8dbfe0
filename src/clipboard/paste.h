#pragma once
// Delivers a finished dictation into the focused application: the text goes on
// the clipboard, Ctrl+V is pressed on the user's behalf, and 400 ms later the
// clipboard gets back what the user had on it before, unless another paste has
// happened meanwhile or the clipboard no longer holds the dictation (a copy
// the user made since stays). A burst of pastes keeps and restores the
// content from before the first of them, or the user's latest copy in between.

#include "platform/clipboard.h"
#include "platform/key_sender.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::clipboard {

// What the clipboard held before a paste, waiting to be put back.
struct SavedClipboard {
    enum class Kind { nothing_pending, no_text, text };
    Kind kind = Kind::nothing_pending;
    std::string text;  // with Kind::text
    bool operator==(const SavedClipboard&) const = default;
};

inline constexpr std::chrono::milliseconds keys_delay{25};
inline constexpr std::chrono::milliseconds restore_delay{400};

class Paster {
public:
    struct Options {
        // Blocks the calling thread; the default really sleeps.
        std::function<void(std::chrono::milliseconds)> sleep;
        // Runs `job` on a thread of its own; the default starts a detached
        // thread. Tests run the job when they choose.
        std::function<void(std::function<void()> job)> spawn;
    };

    // The clipboard and the key sender must be safe to use from the paste's
    // thread and the restore threads.
    Paster(std::shared_ptr<platform::Clipboard> clipboard, std::shared_ptr<platform::KeySender> keys,
           Options options = {});

    // Puts `text` (unchanged) on the clipboard, waits 25 ms, presses Ctrl+V and
    // schedules the restore. Throws the clipboard's ClipboardError when the
    // text cannot be placed; then no key is sent and nothing is scheduled.
    // Failed key events are ignored. Blocks for at least 25 ms.
    void paste_text(std::string_view text);

    // Waits 400 ms, then puts the saved content back if no later paste has
    // happened and the clipboard still holds this paste's text. Failures are
    // ignored. paste_text runs it on its own thread.
    void restore_clipboard_later(std::uint64_t generation);

    // Number of pastes that reached the keystrokes.
    std::uint64_t generation() const { return state_->paste_generation.load(); }
    SavedClipboard saved() const;

private:
    struct State {
        std::shared_ptr<platform::Clipboard> clipboard;
        std::shared_ptr<platform::KeySender> keys;
        Options options;
        mutable std::mutex saved_clipboard_lock;
        SavedClipboard saved_clipboard;  // guarded by saved_clipboard_lock
        std::string last_pasted;         // guarded by saved_clipboard_lock
        std::atomic<std::uint64_t> paste_generation{0};
    };
    static void restore(const std::shared_ptr<State>& state, std::uint64_t generation);

    // Shared with the restore threads, which may outlive this object.
    std::shared_ptr<State> state_;
};

}  // namespace quillora::clipboard
