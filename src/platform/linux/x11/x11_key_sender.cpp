/*
 * Sends synthetic key presses and releases through the XTEST extension. A lock serializes the
 * sends, and the connection is opened on the first send and kept for later ones. Each send first
 * drains pending events so the keymap stays current. It then maps the key to a keycode: control
 * and v through the current keymap, right Alt and right Super through fixed evdev codes. The fake
 * event is sent inside an ErrorTrap.
 */
#include "platform/linux/x11/x11_key_sender.h"

#include "platform/linux/x11/error_trap.h"
#include "platform/linux/x11/keycodes.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <stdexcept>

namespace quillora::platform::x11 {

X11KeySender::X11KeySender(std::string display_name) : display_name_(std::move(display_name)) {}

X11KeySender::~X11KeySender() {
    if (display_) XCloseDisplay(display_);
}

void X11KeySender::key_down(SentKey key) { send(key, true); }
void X11KeySender::key_up(SentKey key) { send(key, false); }

void X11KeySender::send(SentKey key, bool press) {
    std::lock_guard lock(lock_);
    if (!display_) {
        display_ = open_display(display_name_.c_str());
        // display_ stays null here, so the next send tries to open the display again.
        if (!display_) throw std::runtime_error("cannot open the X display");
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
            // The connection is closed and reset so that no later send uses a server that has no
            // XTEST.
            XCloseDisplay(display_);
            display_ = nullptr;
            throw std::runtime_error("the X server has no XTEST extension");
        }
    }
    Display* dpy = display_;

    // Keep Xlib's copy of the keymap current: the user may have switched
    // layouts since the last paste.
    while (XPending(dpy)) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }

    // The dictation keys are sent as the physical keys the keyboard watch
    // knows them by, whatever the layout puts on them.
    KeySym sym = NoSymbol;
    KeyCode code = 0;
    switch (key) {
        case SentKey::right_control: sym = XK_Control_R; break;
        case SentKey::control: sym = XK_Control_L; break;
        case SentKey::v: sym = XK_v; break;
        case SentKey::right_alt: code = keycode_right_alt; break;
        case SentKey::right_super: code = keycode_right_super; break;
    }
    // XKeysymToKeycode gives 0 when no key in the current keymap carries the symbol; the check
    // below turns that into an error.
    if (sym != NoSymbol) code = XKeysymToKeycode(dpy, sym);
    if (code == 0) throw std::runtime_error("no key produces this symbol in the current keymap");

    ErrorTrap trap(dpy);
    XTestFakeKeyEvent(dpy, code, press ? True : False, CurrentTime);
    // failed() waits for the server to handle the fake event, so a refusal surfaces here as an
    // exception.
    if (trap.failed()) throw std::runtime_error("the X server refused the key event");
}

}  // namespace quillora::platform::x11
