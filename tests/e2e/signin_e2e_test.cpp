// The real program signs in a user who finished the onboarding earlier: it
// opens on the sign-in step, the address and password typed on the keyboard
// reach the fake backend, and the session and the account's first name are
// saved.

#include "port_forward.h"

#include "auth/session.h"
#include "settings/settings.h"
#include "support/fake_backend/fake_backend.h"
#include "support/program/program_run.h"
#include "support/test_support.h"
#include "support/x11/x11_test_client.h"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// The colour of one pixel of a window as it shows on the screen.
std::optional<Rgb> pixel(unsigned long window, int x, int y) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    std::optional<Rgb> colour;
    if (XImage* image = XGetImage(dpy, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
        const unsigned long p = XGetPixel(image, 0, 0);
        colour = Rgb{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
        XDestroyImage(image);
    }
    XCloseDisplay(dpy);
    return colour;
}

int window_width(unsigned long window) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 0;
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, window, &attrs);
    XCloseDisplay(dpy);
    return attrs.width;
}

// Types printable ASCII, tabs and newlines (as Return) through XTest, with
// Shift where the keyboard map needs it.
void type_text(const std::string& text) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
    for (const char c : text) {
        // Latin-1 keysyms are the characters' own codes.
        const KeySym sym = c == '\n'   ? XK_Return
                           : c == '\t' ? XK_Tab
                                       : static_cast<KeySym>(static_cast<unsigned char>(c));
        const KeyCode code = XKeysymToKeycode(dpy, sym);
        ASSERT_NE(code, 0) << "no key for " << c;
        const bool shifted = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym;
        if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
        XSync(dpy, False);
        std::this_thread::sleep_for(15ms);
    }
    XCloseDisplay(dpy);
}

// The backend's log in short: "METHOD /path" of each request, in order.
std::string requests_seen(const FakeBackend& backend) {
    std::string out;
    for (const auto& r : backend.requests()) out += (out.empty() ? "" : ", ") + r.method + " " + r.path;
    return out.empty() ? "nothing" : out;
}

void give_focus(unsigned long window) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XSetInputFocus(dpy, window, RevertToParent, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

TEST(EndToEnd, ASignedOutUserSignsInOnTheSignInStepWithTheKeyboard) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "needs the private X server and PulseAudio of tests/support/with-services";

    TempDir home;
    const fs::path data = home.path() / "data" / "com.marrowfen.app";

    FakeBackend backend;
    PortForward forward(QUILLORA_E2E_BACKEND_PORT, backend.port());
    FakeUser ada;
    ada.id = "user-1";
    ada.email = "ada@example.com";
    ada.password = "correct horse";
    ada.full_name = "Ada Lovelace";
    backend.add_user(ada);

    // Onboarded on this computer, with no name and nobody signed in.
    settings::Settings onboarded;
    onboarded.onboarded = true;
    settings::write_settings(data / "settings.json", onboarded);

    // One budget for the whole road, inside CTest's: a loaded machine may
    // spend it on any step, and the step that runs out says what it saw.
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    const auto left = [&] {
        return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };

    ProgramRun program(QUILLORA_E2E_PROGRAM, {}, home.path(), home.path() / "program.log");
    XWindow window = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            window = find_viewable_window("Quillora", 900);
            return window != 0 || !program.running();
        },
        left()))
        << "no main window\n" << program.output();
    ASSERT_NE(window, 0u) << program.output();

    // The sign-in step is the one view with the warm glow at the top right of
    // the window, under the onboarding header (the page's own background
    // there is a neutral off-white).
    const int width = window_width(window);
    std::optional<Rgb> seen;
    ASSERT_TRUE(wait_for(
        [&] {
            seen = pixel(window, width - 8, 70);
            return seen && seen->r - seen->b > 50;
        },
        left()))
        << "the sign-in step did not show; the pixel was last "
        << (seen ? std::to_string(seen->r) + "," + std::to_string(seen->g) + "," + std::to_string(seen->b) : "unreadable")
        << "\n" << program.output();

    // The step focuses the address field from a zero-delay timer queued with
    // the change that shows it, so the field has the focus before the frame
    // with the glow reaches the screen. The window gets the keyboard's focus
    // before the first key: the server sends the focus change ahead of the keys.
    give_focus(window);
    type_text("ada@example.com\tcorrect horse\n");

    ASSERT_TRUE(wait_for([&] { return backend.count("POST /auth/v1/token") > 0; }, left()))
        << "no sign-in reached the backend; it saw " << requests_seen(backend) << "\n" << program.output();
    const auto sign_in = backend.requests_to("POST /auth/v1/token").front();
    EXPECT_EQ(sign_in.target, "/auth/v1/token?grant_type=password");
    EXPECT_EQ(sign_in.body, R"({"email":"ada@example.com","password":"correct horse"})");

    std::optional<auth::Session> session;
    ASSERT_TRUE(wait_for(
        [&] {
            session = auth::load_session_file(data / "auth.json");
            return session.has_value();
        },
        left()))
        << "no session was saved\n" << program.output();
    EXPECT_EQ(session->user.email, "ada@example.com");
    EXPECT_EQ(session->user.name, "Ada Lovelace");

    std::optional<settings::Settings> saved;
    EXPECT_TRUE(wait_for(
        [&] {
            saved = settings::load_settings_file(data / "settings.json");
            return saved && saved->user_name == "Ada";
        },
        left()))
        << "settings.json did not get the name; it last held "
        << (saved ? "user_name \"" + saved->user_name + "\"" : std::string("nothing readable")) << "\n"
        << program.output();
    EXPECT_TRUE(saved && saved->onboarded);
    EXPECT_TRUE(program.running()) << program.output();
}

}  // namespace
}  // namespace quillora::test
