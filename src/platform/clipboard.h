#pragma once
// The system clipboard, text only.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillora::platform {

// The clipboard cannot be reached, or its owner did not hand over its content
// in time.
inline constexpr std::string_view clipboard_held_text =
    "The native clipboard is not accessible due to being held by another party.";
// Placing a text failed.
inline constexpr std::string_view clipboard_set_failed_text =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
// The clipboard holds no text (it is empty or holds only other kinds of data),
// or its text is not valid.
inline constexpr std::string_view clipboard_no_text_text = "The clipboard holds no text.";

class ClipboardError : public std::runtime_error {
public:
    explicit ClipboardError(std::string_view message) : std::runtime_error(std::string(message)) {}
};

// Every operation may be called from any thread; they take effect in the
// order they were called.
class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text as UTF-8, cut at its first NUL. Throws
    // ClipboardError when there is no text or it cannot be read. A text this
    // object holds is answered from memory, without asking anyone.
    virtual std::string read_text() = 0;

    // Replaces the whole clipboard content with `text`; returns once it is in
    // place. Throws ClipboardError (clipboard_set_failed_text or
    // clipboard_held_text).
    virtual void set_text(std::string_view text) = 0;

    // Puts `saved` back (a text, or nothing: empties the clipboard), but only
    // while the clipboard still holds `placed` as this object's set_text put
    // it there. A copy made since, by anyone, stays: the test and the change
    // are one step that no other program's copy can fall between. Returns
    // once done; failures are ignored.
    virtual void restore_text(std::string_view placed, std::optional<std::string_view> saved) = 0;

    // Takes over `text`, which a window of this program copied at
    // `copied_at` (the display server's time stamp of that copy; 0 when not
    // known), so that the window no longer has to serve it. Returns at once,
    // without waiting for anything: the caller may be the very loop that
    // serves the copy until it is taken over. A read meanwhile answers this
    // text or the one before, and texts handed over arrive in call order. A
    // copy made after `copied_at`, by anyone, stays; so does the copy when it
    // cannot be taken over.
    virtual void take_over(std::string text, std::uint32_t copied_at) = 0;
};

}  // namespace quillora::platform
