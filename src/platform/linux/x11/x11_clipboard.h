#pragma once
// The CLIPBOARD selection on X11. A selection has no stored content: its owner
// hands the data to whoever asks. So a thread with its own X connection and a
// hidden window owns CLIPBOARD while we hold a text and answers requests for
// it (UTF8_STRING, STRING, TEXT, TARGETS, TIMESTAMP); reading asks the current
// owner and waits for the answer with a time limit; emptying gives the
// selection up so that nobody owns it.
//
// The thread runs the operations one at a time, in call order, and answers
// requests for our text at every moment, also while it waits for another
// owner's answer. A conditional change (restore_text, take_over) passes the
// time stamp of the ownership it expects to XSetSelectionOwner: the server
// ignores a request older than the selection's last change, so the test and
// the change are one step on the server.

#include "platform/clipboard.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

typedef struct _XDisplay Display;

namespace quillora::platform::x11 {

class X11Clipboard : public Clipboard {
public:
    // `display_name` "" means $DISPLAY. When the display cannot be opened
    // every operation fails with clipboard_held_text. `read_timeout` bounds
    // the wait for another owner's answer (and for each piece of a large one).
    explicit X11Clipboard(std::string display_name = "",
                          std::chrono::milliseconds read_timeout = std::chrono::milliseconds(500));
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    std::string read_text() override;
    void set_text(std::string_view text) override;
    void restore_text(std::string_view placed, std::optional<std::string_view> saved) override;
    void take_over(std::string text, std::uint32_t copied_at) override;

private:
    class Owner;  // everything that lives on the owner thread

    // Runs `job` on the owner thread and waits for it; rethrows its failure.
    void run_on_owner(std::function<void(Owner&)> job);

    std::unique_ptr<Owner> owner_;
    std::thread thread_;
};

}  // namespace quillora::platform::x11
