// The keyboard hook on a real X server: XTest key events with exact keycodes
// come out of the command channel, and still reach the focused window.

#include "hotkey/keyboard_hook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

// Last: Xlib defines macros such as Status and None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillora::hotkey {
namespace {

using namespace std::chrono_literals;

constexpr unsigned keycode_right_ctrl = 105;
constexpr unsigned keycode_right_alt = 108;
constexpr unsigned keycode_right_super = 134;
constexpr unsigned keycode_left_shift = 50;

class X11Hook : public ::testing::Test {
protected:
    // Every clock reading is a second after the last, so no hold is a tap and
    // no press can lock, however fast the events come.
    X11Hook() : hook_([this] { return Instant{} + std::chrono::seconds(ticks_++); }) {}

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (DISPLAY is unset)";
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        ASSERT_TRUE(XTestQueryExtension(display_, &event_base, &error_base, &major, &minor));

        auto channel = command_channel();
        receiver_.emplace(std::move(channel.receiver));
        ASSERT_TRUE(hook_.create_state(std::move(channel.sender)));
        thread_ = std::jthread([this](std::stop_token stop) { keyboard_hook_thread(hook_, stop); });
        wait_until_watching();
    }

    void TearDown() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    void key(unsigned keycode, bool down) {
        XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void tap(unsigned keycode) {
        key(keycode, true);
        key(keycode, false);
    }

    std::optional<ControllerCommand> next(std::chrono::milliseconds wait = 10s) {
        auto r = receiver_->recv_for(wait);
        if (r.status != RecvStatus::received) return std::nullopt;
        return r.command;
    }

    // The watch is set up on the hook's own thread; until then our events go
    // unseen. Tap Right Ctrl until a Press comes out, then make the hook
    // process everything sent so far: Right Ctrl with Shift gives one Cancel,
    // after a run of Press and Release from the taps it did see.
    void wait_until_watching() {
        bool seen = false;
        for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
            tap(keycode_right_ctrl);
            seen = next(100ms).has_value();
        }
        ASSERT_TRUE(seen) << "the hook never reported a key";
        key(keycode_right_ctrl, true);
        tap(keycode_left_shift);
        key(keycode_right_ctrl, false);
        for (;;) {
            auto command = next();
            ASSERT_TRUE(command.has_value()) << "no Cancel from Right Ctrl with Shift";
            if (*command == ControllerCommand::Cancel) break;
            ASSERT_TRUE(*command == ControllerCommand::Press || *command == ControllerCommand::Release);
        }
        ASSERT_EQ(receiver_->recv_for(0ms).status, RecvStatus::timed_out);
    }

    Display* display_ = nullptr;
    std::atomic<int> ticks_{0};
    KeyboardHook hook_;
    std::optional<CommandReceiver> receiver_;
    std::jthread thread_;
};

TEST_F(X11Hook, EachDictationKeyGivesPressAndRelease) {
    struct Case {
        settings::Hotkey hotkey;
        unsigned keycode;
    };
    const Case cases[] = {
        {settings::Hotkey::fn, keycode_right_ctrl},
        {settings::Hotkey::right_command, keycode_right_super},
        {settings::Hotkey::right_option, keycode_right_alt},
        {settings::Hotkey::right_control, keycode_right_ctrl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(settings::to_string(c.hotkey)));
        hook_.publish_hotkey(c.hotkey);
        tap(c.keycode == keycode_right_ctrl ? keycode_right_alt : keycode_right_ctrl);  // not watched now
        key(c.keycode, true);
        key(c.keycode, true);  // a press of a key already down is a repeat
        key(c.keycode, false);
        EXPECT_EQ(next(), ControllerCommand::Press);
        EXPECT_EQ(next(), ControllerCommand::Release);
        EXPECT_EQ(receiver_->recv_for(0ms).status, RecvStatus::timed_out);
    }
}

TEST_F(X11Hook, OtherKeyDuringAHoldCancelsOnce) {
    key(keycode_right_ctrl, true);
    tap(keycode_left_shift);
    tap(keycode_right_alt);
    key(keycode_right_ctrl, false);
    tap(keycode_right_ctrl);
    EXPECT_EQ(next(), ControllerCommand::Press);
    EXPECT_EQ(next(), ControllerCommand::Cancel);
    EXPECT_EQ(next(), ControllerCommand::Press);  // the cancelled hold's release sent nothing
    EXPECT_EQ(next(), ControllerCommand::Release);
}

TEST_F(X11Hook, FocusedWindowStillGetsTheKey) {
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
    XSelectInput(display_, window, StructureNotifyMask | KeyPressMask | KeyReleaseMask);
    XMapWindow(display_, window);
    XEvent event;
    do XWindowEvent(display_, window, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);

    tap(keycode_right_ctrl);
    EXPECT_EQ(next(), ControllerCommand::Press);
    EXPECT_EQ(next(), ControllerCommand::Release);

    int presses = 0, releases = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((presses == 0 || releases == 0) && std::chrono::steady_clock::now() < deadline) {
        if (!XCheckWindowEvent(display_, window, KeyPressMask | KeyReleaseMask, &event)) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (event.xkey.keycode != keycode_right_ctrl) continue;
        (event.type == KeyPress ? presses : releases)++;
    }
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(releases, 1);
    XDestroyWindow(display_, window);
}

TEST(X11HookInstall, WithoutADisplayTheThreadReportsAndEnds) {
    const char* saved = std::getenv("DISPLAY");
    const std::string display = saved ? saved : "";
    ::unsetenv("DISPLAY");

    KeyboardHook hook;
    auto channel = command_channel();
    hook.create_state(std::move(channel.sender));
    ::testing::internal::CaptureStderr();
    keyboard_hook_thread(hook);  // returns instead of watching
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (saved) ::setenv("DISPLAY", display.c_str(), 1);

    EXPECT_EQ(err, "[hotkey] Failed to install keyboard hook\n");
}

}  // namespace
}  // namespace quillora::hotkey
