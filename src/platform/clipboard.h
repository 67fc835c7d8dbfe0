#pragma once
// The system clipboard, text only.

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

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The clipboard's text as UTF-8, cut at its first NUL. Throws
    // ClipboardError when there is no text or it cannot be read.
    virtual std::string read_text() = 0;

    // Replaces the whole clipboard content with `text`. Throws ClipboardError
    // (clipboard_set_failed_text or clipboard_held_text).
    virtual void set_text(std::string_view text) = 0;

    // Empties the clipboard. Throws ClipboardError when it cannot be reached.
    virtual void clear() = 0;
};

}  // namespace quillora::platform
