// The foreground-window and monitor layers against a real X server (no window
// manager runs there, so the input focus stands in for the active window).

#include "controller/hud.h"
#include "platform/linux/x11/x11_foreground.h"
#include "platform/linux/x11/x11_monitors.h"
#include "support/x11/x11_test_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>

namespace quillora::controller {
namespace {

// Skips every test when there is no X display to connect to.
class X11Overlay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set";
    }
};

TEST_F(X11Overlay, ForegroundApplicationName) {
    platform::x11::X11Foreground foreground;
    struct Case {
        const char* what;
        std::function<void(test::TestEditor&)> arrange;
        std::string expected;
    };
    // The second name given to set_class is the one expected. A focused child reports its
    // top-level window's class. With no class, the process id gives this test's own executable
    // name.
    const Case cases[] = {
        {"class of the focused window",
         [](test::TestEditor& e) {
             e.set_class("quillora-editor", "QuilloraEditor");
             e.set_pid(static_cast<unsigned long>(getpid()));
             e.focus();
         },
         "QuilloraEditor"},
        {"focus inside a child window",
         [](test::TestEditor& e) {
             e.set_class("quillora-editor", "QuilloraEditor");
             e.focus(e.add_child());
         },
         "QuilloraEditor"},
        {"no class: the executable of its process",
         [](test::TestEditor& e) {
             e.set_pid(static_cast<unsigned long>(getpid()));
             e.focus();
         },
         "overlay_desktop_test"},
        {"a window that tells nothing", [](test::TestEditor& e) { e.focus(e.add_toplevel()); }, ""},
        {"no focus window", [](test::TestEditor&) { test::focus_pointer_root(); }, ""},
        {"the window manager's active window wins over the focus",
         [](test::TestEditor& e) {
             e.set_class("quillora-editor", "QuilloraEditor");
             e.focus(e.add_toplevel());
             test::set_active_window(e.window());
         },
         "QuilloraEditor"},
    };
    for (const auto& c : cases) {
        // A fresh window per case, destroyed at the end of each iteration.
        auto editor = std::make_unique<test::TestEditor>();
        c.arrange(*editor);
        EXPECT_EQ(foreground_app_name(foreground), c.expected) << c.what;
        // Clears the active window so that the last case does not affect the next one.
        test::set_active_window(0);
    }
}

struct Bounds {
    int x, y, width, height;
    bool operator==(const Bounds&) const = default;
};

// Keeps only the overlay's moves.
class RecordingWindows : public platform::WindowControl {
public:
    void show_window(std::string_view) override {}
    void hide_window(std::string_view) override {}
    void set_window_bounds(std::string_view label, int x, int y, int w, int h) override {
        if (label == "overlay") moves.push_back({x, y, w, h});
    }
    std::vector<Bounds> moves;
};

TEST_F(X11Overlay, OverlayFollowsThePointerAcrossMonitors) {
    platform::x11::X11Monitors monitors;
    RecordingWindows windows;

    // Xvfb resets (pointer, monitors) whenever its last client leaves: keep
    // a connection open before the helpers' short-lived ones come and go.
    ASSERT_FALSE(monitors.monitors().empty());
    test::warp_pointer(123, 456);
    EXPECT_EQ(monitors.pointer_position(), (platform::Point{123, 456}));
    place_overlay(windows, monitors);  // the whole Xvfb screen is one monitor

    {
        // The two monitors exist only inside this block. The pointer at x 1500 falls in the right
        // one, which the overlay then covers.
        test::ScopedMonitor left("QUILLORA_TEST_LEFT", 0, 0, 960, 1080);
        test::ScopedMonitor right("QUILLORA_TEST_RIGHT", 960, 0, 960, 1080);
        test::warp_pointer(1500, 700);
        place_overlay(windows, monitors);
    }
    EXPECT_EQ(windows.moves, (std::vector<Bounds>{{0, 0, 1920, 1080}, {960, 0, 960, 1080}}));
}

}  // namespace
}  // namespace quillora::controller
