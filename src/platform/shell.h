#pragma once
// The desktop shell: the event loop on the main thread, webview windows whose
// pages come from memory through the app:// scheme, the bridge that carries
// page messages to the program and events back, and the tray.
//
// Threads: the loop runs on the thread that called run() (the main thread).
// Methods marked "loop thread" must be called there, before or during run().
// post(), quit() and everything of EventSink and WindowControl are safe from
// any thread; their work is queued to the loop in call order.

#include "platform/clipboard.h"
#include "platform/events.h"
#include "platform/geometry.h"
#include "platform/windows.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::platform {

// A shell operation failed (no display, a window or the tray could not be
// built). The text is the shell's own description.
class ShellError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Logical pixels. The band is as wide as the share of its window's width and
// the margin (never wider than the window), centred.
struct PageBand {
    int height = 0;
    double width_share = 1.0;
    int width_margin = 0;
};

// How one window is created. Sizes and positions are logical pixels (the
// shell scales them by the monitor's scale factor).
struct WindowSpec {
    std::string label;  // "main", "overlay"
    std::string page;   // asset key of the page, e.g. "/index.html"
    std::string title;
    Size size{800, 600};
    std::optional<Size> min_size;   // none: no minimum
    std::optional<Point> position;  // none: centred on the screen
    // For a page that draws only in a band at the top centre of its window:
    // its view keeps to that band and the rest of the window is left clear,
    // so that the page is composited no larger, however large its window.
    std::optional<PageBand> page_band;
    bool visible = true;            // shown at creation
    bool resizable = true;
    bool focused = true;            // takes the focus when shown
    bool focusable = true;          // false: never takes the keyboard focus
    bool transparent = false;       // unpainted areas show what lies beneath
    bool decorations = true;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool skip_taskbar = false;      // also kept out of the pager
    bool shadow = true;             // only a decorated window has one on X11
    // false: no window manager frames, moves, stacks or focuses it (an
    // override-redirect window): it shows on every workspace and is raised
    // above the others whenever it is placed.
    bool managed = true;
};

// One page file as the app:// scheme answers it.
struct PageAsset {
    std::string body;
    std::string content_type;  // e.g. "text/html; charset=utf-8"
};

// Answers the asset for an exact path ("/index.html"), or nothing. Called on
// the loop thread.
using AssetSource = std::function<std::optional<PageAsset>(std::string_view path)>;

struct TrayItem {
    std::string id;
    std::string text;
};

struct TraySpec {
    std::string id;                        // "main"
    std::string tooltip;                   // the indicator's title
    std::optional<std::string> icon_png;   // none: no icon is set
    std::vector<TrayItem> items;           // the menu, in order
};

// Answers one page message with one text; the first call counts. Safe from any
// thread, at once or later.
using MessageReply = std::function<void(std::string reply)>;

struct ShellHandlers {
    // A page of our own app:// origin in `window` posted `message` (the text
    // the page sent). Loop thread; must not throw.
    std::function<void(std::string_view window, std::string message, MessageReply reply)> on_page_message;
    // The user asked to close `window`; answer true to keep it open. Loop
    // thread; must not throw.
    std::function<bool(std::string_view window)> on_close_requested;
    // A tray menu item was chosen. Loop thread; must not throw.
    std::function<void(std::string_view item_id)> on_tray_item;
};

struct ShellOptions {
    std::string app_id;                          // names the tray's icon folder
    AssetSource assets;
    std::optional<std::string> default_icon_png;  // every window's icon
    ShellHandlers handlers;
};

class Shell : public EventSink, public WindowControl {
public:
    // Creates the window and starts loading its page. Loop thread. Throws
    // ShellError.
    virtual void create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(std::string_view label) const = 0;

    // Lets every mouse event pass through the window to the windows beneath
    // (an empty input shape), or takes the mouse again. Loop thread. Throws
    // ShellError when there is no such window.
    virtual void set_ignore_mouse(std::string_view label, bool ignore) = 0;

    // Builds the tray icon with its menu. Loop thread. Throws ShellError.
    virtual void create_tray(const TraySpec& spec) = 0;

    // From now on, text that a page copies is handed to `clipboard`, which
    // then holds it: otherwise this loop would have to hand it out to every
    // application that pastes it, and to our own dictation, which reads the
    // clipboard to put it back, so a busy loop would keep them waiting. Loop
    // thread.
    virtual void hand_copies_to(std::shared_ptr<Clipboard> clipboard) = 0;

    // Runs the loop until quit(); answers the exit code. Loop thread.
    virtual int run() = 0;
    // Ends the loop with `code`. Any thread.
    virtual void quit(int code) = 0;
    // Runs `task` on the loop thread. Any thread. A throwing task is logged.
    virtual void post(std::function<void()> task) = 0;
};

// The GTK and WebKitGTK shell. Initialises GTK on the calling thread, which
// becomes the loop thread; at most one per process. Throws ShellError when no
// X display can be opened.
std::unique_ptr<Shell> make_desktop_shell(ShellOptions options);

}  // namespace quillora::platform
