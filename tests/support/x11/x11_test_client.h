#pragma once
// A small X client for the desktop tests, playing the other applications on
// the desktop: a focusable window that pastes on Ctrl+V, and an owner of
// CLIPBOARD that answers with a text, only with an image, in pieces, or never;
// and the person at the desktop, who sees the screen and types and clicks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;
union _XEvent;

namespace quillora::test {

// X ids, without pulling Xlib's macros (None, Bool, ...) into the tests.
using XWindow = unsigned long;
using XAtom = unsigned long;

class TestEditor {
public:
    enum class Offer { nothing, utf8_text, latin1_only, image_only, incremental, silent };

    // Opens its own connection to $DISPLAY and maps a 200x100 window.
    TestEditor();
    ~TestEditor();

    XWindow window() const { return window_; }
    Display* display() const { return dpy_; }

    // Takes CLIPBOARD and answers requests the way `offer` says, with `text`.
    // Answers the server's time stamp of the ownership.
    unsigned long own_clipboard(Offer offer, std::string text = "");
    // Gives the window the keyboard focus.
    void focus();
    void focus(XWindow w);
    void set_class(const char* instance, const char* klass);
    void set_pid(unsigned long pid);
    // A mapped child window of ours.
    XWindow add_child();
    // A second top-level window with no properties at all.
    XWindow add_toplevel();

    // What the window received through Ctrl+V, waiting up to `timeout`.
    std::optional<std::string> wait_pasted(std::chrono::milliseconds timeout);

private:
    void run();
    void handle(union _XEvent& ev);
    void answer(const union _XEvent& ev);
    void map_and_wait(XWindow w);

    Display* dpy_ = nullptr;
    XWindow window_ = 0;
    XAtom clipboard_, targets_, utf8_, incr_, png_, pasted_prop_;
    std::mutex lock_;  // guards the connection and everything below
    std::condition_variable pasted_cv_;
    std::vector<std::string> pasted_;
    Offer offer_ = Offer::nothing;
    std::string text_;
    // An incremental transfer in progress.
    XWindow incr_requestor_ = 0;
    XAtom incr_property_ = 0;
    std::size_t incr_sent_ = 0;
    bool incr_done_ = true;
    bool running_ = true;
    std::thread thread_;
};

// A request for CLIPBOARD as `target` from a fresh connection: the answer's
// type name and bytes, or nullopt when refused or unanswered within 2 s.
struct SelectionAnswer {
    std::string type;
    std::string data;
};
std::optional<SelectionAnswer> request_clipboard(const char* target);
// Whether nobody owns CLIPBOARD.
bool clipboard_unowned();

// Desktop state that a window manager or the user would change.
void warp_pointer(int x, int y);
void focus_pointer_root();
// Whether either Control key is held down (as the server sees the keyboard).
bool control_held();
// Publishes _NET_ACTIVE_WINDOW on the root window; 0 removes it.
void set_active_window(XWindow w);
// A mapped top-level window titled `title` and at least `min_width` wide; 0
// when there is none.
XWindow find_viewable_window(const char* title, int min_width);
// Asks `w` to close, as a window manager's close button does (WM_DELETE_WINDOW).
void request_close(XWindow w);

// A rectangle of the screen, in root-window pixels.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// The screen as a person sees it, and the keyboard and mouse through XTest,
// on a connection of its own ($DISPLAY; display() is null without one).
class TestScreen {
public:
    TestScreen();
    ~TestScreen();
    TestScreen(const TestScreen&) = delete;
    TestScreen& operator=(const TestScreen&) = delete;

    Display* display() const { return dpy_; }
    int width() const;
    int height() const;

    // The pixels of `r`, 0xRRGGBB each, row after row, read from the root
    // window, where the compositing manager draws what a person sees; empty
    // when the server refuses.
    std::vector<std::uint32_t> grab(const ScreenRect& r) const;

    void key(unsigned keycode, bool down);
    void move(int x, int y);
    void click_at(int x, int y);

private:
    Display* dpy_;
};

// A RandR monitor added for the test's lifetime.
class ScopedMonitor {
public:
    ScopedMonitor(const char* name, int x, int y, int width, int height);
    ~ScopedMonitor();
    ScopedMonitor(const ScopedMonitor&) = delete;
    ScopedMonitor& operator=(const ScopedMonitor&) = delete;

private:
    std::string name_;
};

}  // namespace quillora::test
