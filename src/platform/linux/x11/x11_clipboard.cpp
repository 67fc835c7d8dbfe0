#include "platform/linux/x11/x11_clipboard.h"

#include "platform/linux/x11/error_trap.h"

#include "common/unicode.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillora::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// STRING is Latin-1: characters beyond it become "?".
std::string utf8_to_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            const char32_t cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
            out.push_back(cp < 0x100 ? static_cast<char>(cp) : '?');
            i += 2;
        } else {
            out.push_back('?');
            i += (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        }
    }
    return out;
}

// Server times are milliseconds that wrap around after 49 days.
bool earlier(Time a, Time b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)) < 0;
}

std::string cut_at_nul(std::string s) {
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

}  // namespace

class X11Clipboard::Owner {
public:
    Owner(Display* dpy, std::chrono::milliseconds read_timeout) : dpy_(dpy), read_timeout_(read_timeout) {
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(dpy_, window_, PropertyChangeMask);
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        timestamp_ = atom("TIMESTAMP");
        utf8_string_ = atom("UTF8_STRING");
        text_atom_ = atom("TEXT");
        incr_ = atom("INCR");
        transfer_ = atom("QUILLORA_CLIPBOARD");
        stamp_ = atom("QUILLORA_TIMESTAMP");
        const long max_request = XExtendedMaxRequestSize(dpy_) ? XExtendedMaxRequestSize(dpy_) : XMaxRequestSize(dpy_);
        max_property_bytes_ = static_cast<std::size_t>(max_request) * 4 - 100;
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        XFlush(dpy_);
    }
    ~Owner() {
        if (wake_fd_ >= 0) close(wake_fd_);
        XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }

    // Called from other threads.
    void post(std::function<void(Owner&)> job) {
        {
            std::lock_guard lock(queue_lock_);
            queue_.push_back(std::move(job));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    }
    void stop() {
        post([](Owner& o) { o.running_ = false; });
    }

    void run() {
        while (running_) {
            run_jobs();
            if (!running_) break;
            while (running_ && XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            poll(fds, 2, -1);
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
            }
        }
    }

    // ---- operations, on the owner thread ----

    std::string read() {
        if (text_ && XGetSelectionOwner(dpy_, clipboard_) == window_) return cut_at_nul(*text_);
        if (XGetSelectionOwner(dpy_, clipboard_) == None) throw ClipboardError(clipboard_no_text_text);
        // Unicode first; owners that only speak Latin-1 answer STRING.
        if (auto text = convert(utf8_string_)) {
            if (!common::is_utf8(*text)) throw ClipboardError(clipboard_no_text_text);
            return cut_at_nul(std::move(*text));
        }
        if (auto text = convert(XA_STRING)) return cut_at_nul(common::latin1_to_utf8(*text));
        throw ClipboardError(clipboard_no_text_text);
    }

    void set(std::string_view text) {
        const Time now = server_time();
        claim(window_, now);
        if (XGetSelectionOwner(dpy_, clipboard_) != window_) {
            text_.reset();
            throw ClipboardError(clipboard_set_failed_text);
        }
        text_ = std::string(text);
        owned_since_ = now;
    }

    void restore(std::string_view placed, std::optional<std::string_view> saved) {
        // Without a text someone has copied since (their SelectionClear has
        // come); with another one we have taken over a copy since.
        if (!text_ || *text_ != placed) return;
        // Stamped with our own ownership, the request passes only while that
        // is still the selection's last change; a copy whose SelectionClear
        // has not reached us yet makes the server ignore it.
        claim(saved ? window_ : None, owned_since_);
        if (saved && XGetSelectionOwner(dpy_, clipboard_) == window_) {
            text_ = std::string(*saved);
        } else {
            text_.reset();
            XFlush(dpy_);
        }
    }

    void take_over(std::string text, Time copied_at) {
        // Owning it now, we made a change after the copy (only this thread
        // makes us the owner), and that change stays.
        if (XGetSelectionOwner(dpy_, clipboard_) == window_) return;
        // The copy's own stamp: a later copy by anyone makes the server
        // ignore the request.
        const Time since = copied_at != CurrentTime ? copied_at : server_time();
        claim(window_, since);
        if (XGetSelectionOwner(dpy_, clipboard_) != window_) {
            text_.reset();
            return;
        }
        text_ = std::move(text);
        owned_since_ = since;
    }

private:
    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

    // Every change of ownership we ask for. A SelectionClear that the server
    // sent before it handled the request is about an ownership that ended
    // before this one began.
    void claim(Window owner, Time time) {
        claimed_at_ = NextRequest(dpy_);
        XSetSelectionOwner(dpy_, clipboard_, owner, time);
    }

    void run_jobs() {
        std::deque<std::function<void(Owner&)>> jobs;
        {
            std::lock_guard lock(queue_lock_);
            jobs.swap(queue_);
        }
        for (auto& job : jobs) job(*this);
    }

    // Handles events until one matches `wanted` or `deadline` passes; other
    // events (requests for our own text among them) are served meanwhile.
    template <class Pred>
    std::optional<XEvent> wait_for(Pred wanted, Clock::time_point deadline) {
        while (true) {
            while (XPending(dpy_)) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (wanted(ev)) return ev;
                handle(ev);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        }
    }

    // The server's current time, from the PropertyNotify of an empty append:
    // selection ownership must carry a real time stamp.
    Time server_time() {
        XChangeProperty(dpy_, window_, stamp_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
        auto ev = wait_for(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp_;
            },
            Clock::now() + std::chrono::seconds(1));
        return ev ? ev->xproperty.time : CurrentTime;
    }

    // Asks the owner for `target`; the text, or nullopt when refused.
    // Throws clipboard_held_text when the owner does not answer in time.
    std::optional<std::string> convert(Atom target) {
        XDeleteProperty(dpy_, window_, transfer_);
        XConvertSelection(dpy_, clipboard_, target, transfer_, window_, CurrentTime);
        auto ev = wait_for(
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                       e.xselection.selection == clipboard_ && e.xselection.target == target;
            },
            Clock::now() + read_timeout_);
        if (!ev) throw ClipboardError(clipboard_held_text);
        if (ev->xselection.property == None) return std::nullopt;

        Atom type = None;
        std::string data;
        if (!take_property(type, data)) return std::nullopt;
        if (type != incr_) return data;

        // Large answers come in pieces: each new value of the property is the
        // next piece, and an empty one ends the transfer.
        std::string whole;
        while (true) {
            auto piece = wait_for(
                [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window_ &&
                           e.xproperty.atom == transfer_ && e.xproperty.state == PropertyNewValue;
                },
                Clock::now() + read_timeout_);
            if (!piece) throw ClipboardError(clipboard_held_text);
            if (!take_property(type, data)) return std::nullopt;
            if (data.empty()) return whole;
            whole += data;
        }
    }

    // Reads and deletes the transfer property (deleting it is what asks an
    // incremental sender for the next piece).
    bool take_property(Atom& type, std::string& data) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* bytes = nullptr;
        data.clear();
        if (XGetWindowProperty(dpy_, window_, transfer_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                               &count, &after, &bytes) != Success) {
            return false;
        }
        bool ok = type != None;
        if (ok && type != incr_) {
            ok = format == 8;
            if (ok && bytes) data.assign(reinterpret_cast<char*>(bytes), count);
        }
        if (bytes) XFree(bytes);
        return ok;
    }

    void handle(const XEvent& ev) {
        if (ev.type == SelectionRequest) {
            answer(ev.xselectionrequest);
        } else if (ev.type == SelectionClear && ev.xselectionclear.window == window_ &&
                   ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.serial >= claimed_at_) {
            text_.reset();  // someone else copied something
        }
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        // Old clients leave the property out and mean the target's name.
        const Atom property = req.property == None ? req.target : req.property;
        const bool ours = req.selection == clipboard_ && text_ &&
                          (req.time == CurrentTime || !earlier(req.time, owned_since_));

        ErrorTrap trap(dpy_);  // the requestor's window may be gone already
        if (ours) {
            if (req.target == targets_) {
                const long atoms[] = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                                      static_cast<long>(utf8_string_), static_cast<long>(XA_STRING),
                                      static_cast<long>(text_atom_)};
                XChangeProperty(dpy_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(atoms), 5);
                reply.property = property;
            } else if (req.target == timestamp_) {
                const long stamp = static_cast<long>(owned_since_);
                XChangeProperty(dpy_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&stamp), 1);
                reply.property = property;
            } else if (req.target == utf8_string_ || req.target == text_atom_ || req.target == XA_STRING) {
                const bool latin1 = req.target == XA_STRING;
                const std::string bytes = latin1 ? utf8_to_latin1(*text_) : *text_;
                // Beyond one request's size the text is refused rather than
                // sent in pieces.
                if (bytes.size() <= max_property_bytes_) {
                    XChangeProperty(dpy_, req.requestor, property, latin1 ? XA_STRING : utf8_string_, 8,
                                    PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
                    reply.property = property;
                }
            }
        }
        XEvent out{};
        out.xselection = reply;
        XSendEvent(dpy_, req.requestor, False, NoEventMask, &out);
        trap.failed();
    }

    Display* dpy_;
    std::chrono::milliseconds read_timeout_;
    Window window_;
    Atom clipboard_, targets_, timestamp_, utf8_string_, text_atom_, incr_, transfer_, stamp_;
    std::size_t max_property_bytes_ = 0;
    std::optional<std::string> text_;  // what we answer while we own CLIPBOARD
    Time owned_since_ = CurrentTime;  // the server's stamp of our ownership
    unsigned long claimed_at_ = 0;    // the request number of our last claim
    bool running_ = true;

    int wake_fd_ = -1;
    std::mutex queue_lock_;
    std::deque<std::function<void(Owner&)>> queue_;
};

X11Clipboard::X11Clipboard(std::string display_name, std::chrono::milliseconds read_timeout) {
    Display* dpy = open_display(display_name.c_str());
    if (!dpy) return;
    owner_ = std::make_unique<Owner>(dpy, read_timeout);
    thread_ = std::thread([owner = owner_.get()] { owner->run(); });
}

X11Clipboard::~X11Clipboard() {
    if (!owner_) return;
    owner_->stop();
    thread_.join();
}

void X11Clipboard::run_on_owner(std::function<void(Owner&)> job) {
    if (!owner_) throw ClipboardError(clipboard_held_text);
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    owner_->post([job = std::move(job), done](Owner& owner) {
        try {
            job(owner);
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    result.get();
}

std::string X11Clipboard::read_text() {
    std::string text;
    run_on_owner([&](Owner& o) { text = o.read(); });
    return text;
}

void X11Clipboard::set_text(std::string_view text) {
    run_on_owner([&](Owner& o) { o.set(text); });
}

void X11Clipboard::restore_text(std::string_view placed, std::optional<std::string_view> saved) {
    if (!owner_) return;  // nothing of ours can be on the clipboard
    try {
        run_on_owner([&](Owner& o) { o.restore(placed, saved); });
    } catch (...) {
        // Ignored, as promised: the clipboard keeps what it holds.
    }
}

void X11Clipboard::take_over(std::string text, std::uint32_t copied_at) {
    if (!owner_) return;  // the copy stays with its window
    owner_->post([text = std::move(text), copied_at](Owner& o) mutable { o.take_over(std::move(text), copied_at); });
}

}  // namespace quillora::platform::x11
