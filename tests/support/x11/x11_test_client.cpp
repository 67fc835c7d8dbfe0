/*
 * Implements X11 helpers that play other desktop clients and the user. TestEditor keeps one
 * connection and a window. A background thread runs run(), which drains queued events into
 * handle() under lock_ and then polls for 10 ms, so every method that touches the connection takes
 * the same lock. handle() records Ctrl+V pastes and answers CLIPBOARD requests through answer(),
 * following the current Offer. It also feeds INCR transfers one piece per property deletion. The
 * free functions and ScopedMonitor each open a short-lived connection, while TestScreen keeps one
 * for screenshots and XTest input.
 */
#include "support/x11/x11_test_client.h"

#include <X11/Xlib.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <climits>
#include <poll.h>
#include <stdexcept>

namespace quillora::test {

TestEditor::TestEditor() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) throw std::runtime_error("no X display");
    // Atoms are interned once, since handle() and answer() compare event fields against them on
    // every event.
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    png_ = XInternAtom(dpy_, "image/png", False);
    pasted_prop_ = XInternAtom(dpy_, "TEST_EDITOR_PASTE", False);
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 200, 100, 0, 0, 0);
    // KeyPress is for the Ctrl+V shortcut, StructureNotify for map_and_wait, and PropertyChange
    // for the stamp in own_clipboard.
    XSelectInput(dpy_, window_, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
    // The mapping is awaited before the event thread exists, because map_and_wait reads events
    // without taking the lock.
    map_and_wait(window_);
    thread_ = std::thread([this] { run(); });
}

TestEditor::~TestEditor() {
    {
        std::lock_guard lock(lock_);
        // run() checks this flag at the top of each loop, so join waits at most for one drain and
        // one 10 ms poll.
        running_ = false;
    }
    thread_.join();
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
}

void TestEditor::map_and_wait(Window w) {
    XMapWindow(dpy_, w);
    XEvent ev;
    do {
        // XWindowEvent blocks until a StructureNotify event for w arrives. Others, such as
        // ConfigureNotify, are dropped until MapNotify comes.
        XWindowEvent(dpy_, w, StructureNotifyMask, &ev);
    } while (ev.type != MapNotify);
}

void TestEditor::run() {
    while (true) {
        {
            std::lock_guard lock(lock_);
            if (!running_) return;
            // Only events already queued are handled while holding the lock, so the public methods
            // can get in between rounds.
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
        }
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        // The poll runs outside the lock, and its 10 ms timeout rechecks running_ even when
        // nothing arrives.
        poll(&fd, 1, 10);
    }
}

void TestEditor::handle(XEvent& ev) {
    if (ev.type == KeyPress) {
        // As applications' Ctrl+V shortcut does: not with Alt or Super held.
        if (XLookupKeysym(&ev.xkey, 0) == XK_v && (ev.xkey.state & (ControlMask | Mod1Mask | Mod4Mask)) == ControlMask)
            XConvertSelection(dpy_, clipboard_, utf8_, pasted_prop_, window_, ev.xkey.time);
    } else if (ev.type == SelectionNotify && ev.xselection.requestor == window_) {
        // A refused conversion (property None) still records an empty string, so wait_pasted
        // returns even when the paste fails.
        std::string text;
        if (ev.xselection.property != None) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            // The property is deleted as it is read. LONG_MAX / 4 asks for the whole value, since
            // the length is counted in 32-bit units.
            XGetWindowProperty(dpy_, window_, pasted_prop_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                               &count, &after, &data);
            if (data) {
                // count is in items of the returned format, which equals bytes for the 8-bit text
                // that answer() sends.
                text.assign(reinterpret_cast<char*>(data), count);
                XFree(data);
            }
        }
        // handle() runs under lock_ inside run(), the same lock wait_pasted waits with on
        // pasted_cv_.
        pasted_.push_back(text);
        pasted_cv_.notify_all();
    } else if (ev.type == SelectionRequest) {
        answer(ev);
    } else if (ev.type == SelectionClear) {
        // After losing ownership, answer() refuses every target except TARGETS.
        offer_ = Offer::nothing;
    } else if (ev.type == PropertyNotify && ev.xproperty.window == incr_requestor_ &&
               ev.xproperty.atom == incr_property_ && ev.xproperty.state == PropertyDelete && !incr_done_) {
        // The requestor took the last piece: send the next, or the empty end.
        const std::size_t chunk = std::min<std::size_t>(64 * 1024, text_.size() - incr_sent_);
        // Each deletion by the requestor sends the next piece. 150000 bytes go as 65536, 65536 and
        // 18928, and then a zero-length piece ends the transfer and sets incr_done_, so later
        // deletions are ignored.
        XChangeProperty(dpy_, incr_requestor_, incr_property_, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data() + incr_sent_), static_cast<int>(chunk));
        incr_sent_ += chunk;
        if (chunk == 0) incr_done_ = true;
        XFlush(dpy_);
    }
}

void TestEditor::answer(const XEvent& ev) {
    const XSelectionRequestEvent& req = ev.xselectionrequest;
    // silent sends no SelectionNotify at all, so the requestor can only time out.
    if (offer_ == Offer::silent) return;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // Starting at None makes every target that no branch below matches a refusal.
    reply.property = None;
    const auto put = [&](Atom type, const std::string& bytes) {
        XChangeProperty(dpy_, req.requestor, req.property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        reply.property = req.property;
    };
    if (req.target == targets_) {
        // TARGETS always lists itself, plus the one target the current offer serves. nothing and
        // silent list nothing else.
        std::vector<long> atoms{static_cast<long>(targets_)};
        if (offer_ == Offer::image_only) atoms.push_back(static_cast<long>(png_));
        if (offer_ == Offer::latin1_only) atoms.push_back(static_cast<long>(XA_STRING));
        if (offer_ == Offer::utf8_text || offer_ == Offer::incremental) atoms.push_back(static_cast<long>(utf8_));
        XChangeProperty(dpy_, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        reply.property = req.property;
    } else if (offer_ == Offer::utf8_text && req.target == utf8_) {
        put(utf8_, text_);
    } else if (offer_ == Offer::latin1_only && req.target == XA_STRING) {
        put(XA_STRING, text_);
    } else if (offer_ == Offer::image_only && req.target == png_) {
        put(png_, "\x89PNG");
    } else if (offer_ == Offer::incremental && req.target == utf8_) {
        // The requestor's property deletions drive the transfer, so its PropertyNotify events must
        // reach this connection. handle() matches them by the window and property saved below.
        XSelectInput(dpy_, req.requestor, PropertyChangeMask);
        const long size = static_cast<long>(text_.size());
        // The INCR property announces the total size as one 32-bit item, and the text then follows
        // piece by piece.
        XChangeProperty(dpy_, req.requestor, req.property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        incr_requestor_ = req.requestor;
        incr_property_ = req.property;
        incr_sent_ = 0;
        incr_done_ = false;
        reply.property = req.property;
    }
    XEvent out{};
    out.xselection = reply;
    // The reply goes straight to the requestor with an empty event mask.
    XSendEvent(dpy_, req.requestor, False, NoEventMask, &out);
    XFlush(dpy_);
}

unsigned long TestEditor::own_clipboard(Offer offer, std::string text) {
    std::lock_guard lock(lock_);
    offer_ = offer;
    text_ = std::move(text);
    // The server's time, from the PropertyNotify of an empty append.
    const Atom stamp = XInternAtom(dpy_, "TEST_EDITOR_STAMP", False);
    // A zero-length append changes nothing but still produces a PropertyNotify that carries a
    // server timestamp.
    XChangeProperty(dpy_, window_, stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    // XIfEvent blocks while lock_ is held, so run() cannot take this PropertyNotify first.
    XIfEvent(
        dpy_, &ev,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
            return e->type == PropertyNotify && e->xproperty.atom == *reinterpret_cast<Atom*>(arg);
        },
        reinterpret_cast<XPointer>(const_cast<Atom*>(&stamp)));
    // Ownership takes the server's time, which is also returned so tests can compare it with
    // timestamps they see elsewhere.
    XSetSelectionOwner(dpy_, clipboard_, window_, ev.xproperty.time);
    // XSync makes the ownership take effect on the server before the method returns.
    XSync(dpy_, False);
    return ev.xproperty.time;
}

void TestEditor::focus() { focus(window_); }

void TestEditor::focus(Window w) {
    std::lock_guard lock(lock_);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
}

void TestEditor::set_class(const char* instance, const char* klass) {
    std::lock_guard lock(lock_);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(klass)};
    XSetClassHint(dpy_, window_, &hint);
    XSync(dpy_, False);
}

void TestEditor::set_pid(unsigned long pid) {
    std::lock_guard lock(lock_);
    const long value = static_cast<long>(pid);
    // Format 32 properties are passed to Xlib as arrays of long.
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(dpy_, False);
}

Window TestEditor::add_child() {
    std::lock_guard lock(lock_);
    Window child = XCreateSimpleWindow(dpy_, window_, 5, 5, 50, 50, 0, 0, 0);
    XSelectInput(dpy_, child, StructureNotifyMask);
    // map_and_wait runs under lock_, so run() cannot consume the MapNotify it waits for.
    map_and_wait(child);
    return child;
}

Window TestEditor::add_toplevel() {
    std::lock_guard lock(lock_);
    Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 300, 10, 100, 100, 0, 0, 0);
    XSelectInput(dpy_, w, StructureNotifyMask);
    map_and_wait(w);
    return w;
}

std::optional<std::string> TestEditor::wait_pasted(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    // The first paste is returned but never removed, so later calls return the same text at once.
    if (!pasted_cv_.wait_for(lock, timeout, [&] { return !pasted_.empty(); })) return std::nullopt;
    return pasted_.front();
}

std::optional<SelectionAnswer> request_clipboard(const char* target) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    const Atom prop = XInternAtom(dpy, "TEST_REQUEST", False);
    // A separate connection with its own window sees the answer as any other client would.
    XConvertSelection(dpy, clipboard, XInternAtom(dpy, target, False), prop, w, CurrentTime);
    XFlush(dpy);
    std::optional<SelectionAnswer> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        XEvent ev;
        // The non-blocking check lets the loop end at the 2-second deadline instead of waiting for
        // ever.
        if (XCheckTypedWindowEvent(dpy, w, SelectionNotify, &ev)) {
            if (ev.xselection.property != None) {
                Atom type;
                int format;
                unsigned long count, after;
                unsigned char* data = nullptr;
                XGetWindowProperty(dpy, w, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count,
                                   &after, &data);
                SelectionAnswer a;
                if (char* name = XGetAtomName(dpy, type)) {
                    a.type = name;
                    XFree(name);
                }
                if (data) {
                    // Xlib returns format 32 data as longs, so on a 64-bit system a TARGETS answer
                    // of 2 atoms gives 16 bytes. Format 8 gives count bytes.
                    const std::size_t bytes = format == 32 ? count * sizeof(long) : count * (format / 8);
                    a.data.assign(reinterpret_cast<char*>(data), bytes);
                    XFree(data);
                }
                out = a;
            }
            // A refusal breaks out with out still empty, and so does reaching the deadline.
            break;
        }
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        poll(&fd, 1, 10);
    }
    XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
    return out;
}

bool clipboard_unowned() {
    Display* dpy = XOpenDisplay(nullptr);
    // Without a display, the answer is false, as if CLIPBOARD were owned.
    if (!dpy) return false;
    const bool none = XGetSelectionOwner(dpy, XInternAtom(dpy, "CLIPBOARD", False)) == None;
    XCloseDisplay(dpy);
    return none;
}

namespace {

// Runs `f` on a fresh connection and waits until the server has done it.
template <class F>
void with_display(F f) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("no X display");
    f(dpy);
    // XSync waits until the server has processed, and reported errors for, every request f made
    // before the connection closes.
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

}  // namespace

void warp_pointer(int x, int y) {
    with_display([&](Display* dpy) { XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y); });
}

bool control_held() {
    bool held = false;
    with_display([&](Display* dpy) {
        char keys[32];
        // The keymap holds one bit per keycode in 32 bytes. For keycode 37, the bit is 5 of byte
        // 4.
        XQueryKeymap(dpy, keys);
        for (KeySym sym : {XK_Control_L, XK_Control_R}) {
            const KeyCode code = XKeysymToKeycode(dpy, sym);
            // A keysym with no keycode gives 0 and is skipped.
            if (code && (keys[code / 8] & (1 << (code % 8)))) held = true;
        }
    });
    return held;
}

void focus_pointer_root() {
    // With PointerRoot, keys go to whatever window is under the pointer.
    with_display([](Display* dpy) { XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime); });
}

void set_active_window(XWindow w) {
    with_display([&](Display* dpy) {
        const Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
        // 0 deletes the property, so readers see no active window rather than a zero id.
        if (w == 0) {
            XDeleteProperty(dpy, DefaultRootWindow(dpy), active);
        } else {
            const long value = static_cast<long>(w);
            XChangeProperty(dpy, DefaultRootWindow(dpy), active, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
    });
}

XWindow find_viewable_window(const char* title, int min_width) {
    XWindow found = 0;
    // A window may go away between the listing and the questions about it;
    // its error must not end the test.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    with_display([&](Display* dpy) {
        Window root, parent;
        Window* children = nullptr;
        unsigned count = 0;
        // Only direct children of the root are examined.
        if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes attrs;
            // The checks stop at the first one that fails, so a window that vanished makes a call
            // fail and is passed over.
            if (XFetchName(dpy, children[i], &name) && name && std::string(name) == title &&
                XGetWindowAttributes(dpy, children[i], &attrs) && attrs.width >= min_width &&
                attrs.map_state == IsViewable)
                found = children[i];
            if (name) XFree(name);
        }
        if (children) XFree(children);
    });
    XSetErrorHandler(previous);
    return found;
}

void request_close(XWindow w) {
    with_display([&](Display* dpy) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        // The second data item carries a timestamp, as WM_DELETE_WINDOW messages do.
        ev.xclient.data.l[1] = CurrentTime;
        // The message goes to the window itself with an empty mask, which delivers it to the
        // client that created the window.
        XSendEvent(dpy, w, False, NoEventMask, &ev);
    });
}

// A missing display leaves dpy_ null instead of throwing. The other methods use dpy_ without
// checking it.
TestScreen::TestScreen() : dpy_(XOpenDisplay(nullptr)) {}

TestScreen::~TestScreen() {
    if (dpy_) XCloseDisplay(dpy_);
}

int TestScreen::width() const { return DisplayWidth(dpy_, DefaultScreen(dpy_)); }

int TestScreen::height() const { return DisplayHeight(dpy_, DefaultScreen(dpy_)); }

std::vector<std::uint32_t> TestScreen::grab(const ScreenRect& r) const {
    std::vector<std::uint32_t> pixels;
    // A null image, for example for a rectangle outside the root window, yields an empty result.
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    if (!image) return pixels;
    pixels.reserve(static_cast<std::size_t>(r.width) * r.height);
    for (int y = 0; y < r.height; ++y) {
        if (image->bits_per_pixel == 32) {
            // Rows are stepped by bytes_per_line because lines can be padded. Depths other than 32
            // bits go through XGetPixel.
            const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + y * image->bytes_per_line);
            // The mask drops the top byte of each 32-bit pixel.
            for (int x = 0; x < r.width; ++x) pixels.push_back(row[x] & 0xffffff);
        } else {
            for (int x = 0; x < r.width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
        }
    }
    XDestroyImage(image);
    return pixels;
}

void TestScreen::key(unsigned keycode, bool down) {
    // CurrentTime means no delay, and the sync puts the event on the server before return.
    XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime);
    XSync(dpy_, False);
}

void TestScreen::move(int x, int y) {
    // Screen -1 means the screen the pointer is on.
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XSync(dpy_, False);
}

void TestScreen::click_at(int x, int y) {
    move(x, y);
    // Button 1 is pressed and released at the position just moved to.
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
}

ScopedMonitor::ScopedMonitor(const char* name, int x, int y, int width, int height) : name_(name) {
    with_display([&](Display* dpy) {
        // A monitor allocated with 0 outputs is not tied to any output.
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
        m->name = XInternAtom(dpy, name, False);
        m->x = x;
        m->y = y;
        m->width = width;
        m->height = height;
        // The physical size in millimetres is a quarter of the pixel size, so 1920 pixels give 480
        // mm.
        m->mwidth = width / 4;
        m->mheight = height / 4;
        XRRSetMonitor(dpy, DefaultRootWindow(dpy), m);
        XRRFreeMonitors(m);
    });
}

ScopedMonitor::~ScopedMonitor() {
    with_display([&](Display* dpy) {
        // The monitor is found again by the atom of the name it was created with.
        XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name_.c_str(), False));
    });
}

}  // namespace quillora::test
