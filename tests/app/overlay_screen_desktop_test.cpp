// What a person sees of the overlay, read back from the screen of a desktop
// like a user's (openbox and xcompmgr, from tests/support/with-services
// --desktop): the real program started into the tray, with an on-device model
// that real whisper.cpp runs, over a full-screen window of the test's own
// painted with a pattern in which a missing or shifted pixel shows.
//
// Only the screen is looked at, never the overlay window: how large it is and
// how it draws are the shell's own business, and a change there must still
// show a person the same thing.
//
// - While the dictation key is held, the pill at the top centre of the
//   monitor under the pointer and, once a segment of the speech is
//   transcribed, the live text below it; every pixel away from them as it
//   was; a click on the pill reaches the window beneath.
// - After the release, the done pill, and after its fade the whole screen as
//   it was, pixel for pixel.
// - With two monitors, the pill at each press on the one under the pointer,
//   and nothing on the other.
//
// On a failure the screens compared are written as PPM files under
// build/test-screens/overlay_screen/.

#include "common/files.h"
#include "local_stt/whisper_test_model.h"
#include "platform/linux/x11/keycodes.h"
#include "support/program/program_mode.h"
#include "support/program/program_run.h"
#include "support/pulse_source.h"
#include "support/shell/shell_harness.h"
#include "support/test_support.h"
#include "support/x11/x11_test_client.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScreenRect;
using test::TestScreen;

// ---- The screen ----

// One grab of the whole screen.
struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row after row

    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    bool operator==(const Shot&) const = default;
};

Shot grab_all(const TestScreen& screen) {
    return {screen.width(), screen.height(), screen.grab({0, 0, screen.width(), screen.height()})};
}

bool inside(const ScreenRect& r, int x, int y) {
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

// Pixels picked out of the screen, and the box around them.
struct Found {
    std::size_t pixels = 0;
    int left = 0, top = 0, right = -1, bottom = -1;  // edges included

    void add(int x, int y) {
        if (pixels++ == 0) {
            left = right = x;
            top = bottom = y;
        }
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    std::string text() const {
        if (pixels == 0) return "no pixel";
        return std::to_string(pixels) + " pixels within x " + std::to_string(left) + ".." + std::to_string(right) +
               ", y " + std::to_string(top) + ".." + std::to_string(bottom);
    }
};

// The pixels where `now` differs from `before`, leaving out `except`.
Found changes(const Shot& before, const Shot& now, const std::optional<ScreenRect>& except = std::nullopt) {
    Found c;
    if (now.pixels.size() != before.pixels.size()) {
        c.add(0, 0);
        c.add(before.width - 1, before.height - 1);
        c.pixels = before.pixels.size();
        return c;
    }
    for (int y = 0; y < now.height; ++y)
        for (int x = 0; x < now.width; ++x)
            if (now.at(x, y) != before.at(x, y) && !(except && inside(*except, x, y))) c.add(x, y);
    return c;
}

// Writes `shot` as a binary PPM under the build folder, for a person to look
// at after a failure; answers its path.
std::string save(const Shot& shot, const std::string& name) {
    const fs::path dir = fs::path(QUILLORA_BINARY_DIR) / "test-screens" / "overlay_screen";
    fs::create_directories(dir);
    std::string bytes = "P6\n" + std::to_string(shot.width) + " " + std::to_string(shot.height) + "\n255\n";
    bytes.reserve(bytes.size() + shot.pixels.size() * 3);
    for (const std::uint32_t p : shot.pixels) {
        bytes.push_back(static_cast<char>(p >> 16));
        bytes.push_back(static_cast<char>(p >> 8));
        bytes.push_back(static_cast<char>(p));
    }
    const fs::path path = dir / (name + ".ppm");
    common::write_file_atomic(path, bytes, 0644);
    return path.string();
}

std::vector<std::uint32_t> crop(const Shot& shot, const ScreenRect& r) {
    std::vector<std::uint32_t> pixels;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) pixels.push_back(shot.at(x, y));
    return pixels;
}

// The pattern beneath never has a channel below 0x80, and the shadows the
// overlay casts on it never take one below 0x50: dark pixels are the pill's
// body (violet at its top left) or the bubble's box.
bool is_dark(std::uint32_t p) { return ((p >> 16) & 0xff) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x60; }

// What the pixels of a region show. Bright pixels (in the band at the top of
// the screen the pattern's green stays below 0xa0) are the text and symbols
// on the dark pill and bubble. Warm ones, on the pill's dark body, are the
// peach end of the done pill's check mark; the dots of thinking and the
// level bars of listening are lilac to violet.
struct Look {
    std::size_t dark = 0, bright = 0, warm = 0;

    explicit Look(const std::vector<std::uint32_t>& region) {
        for (const std::uint32_t p : region) {
            const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            if (is_dark(p)) ++dark;
            if (r > 0xd0 && g > 0xd0 && b > 0xd0) ++bright;
            if (r >= 0xa0 && r >= b + 0x10) ++warm;
        }
    }
};

// The monitor the pointer is on, and where the overlay's items show on it.
struct Monitor {
    ScreenRect area;

    int centre() const { return area.x + area.width / 2; }
    // The pill's centre, where the done pill's check mark shows.
    ScreenRect check() const { return {centre() - 12, area.y + 54, 24, 20}; }
    // Where the live-text bubble shows, 10 px below the pill.
    ScreenRect bubble() const { return {centre() - 280, area.y + 96, 560, 56}; }
    // Where the pill, the bubble and their shadows and glow may draw.
    ScreenRect items() const {
        const int width = std::max(area.width * 6 / 10, 700);
        return {centre() - width / 2, area.y, width, 240};
    }
    std::string text() const {
        return "the monitor at " + std::to_string(area.x) + "," + std::to_string(area.y) + " (" +
               std::to_string(area.width) + "x" + std::to_string(area.height) + ")";
    }
};

// The dark pixels at the top centre of `monitor`, above the bubble's place:
// the pill's body.
Found pill_body(const Shot& shot, const Monitor& monitor) {
    Found body;
    for (int y = monitor.area.y + 20; y < monitor.area.y + 90; ++y)
        for (int x = monitor.centre() - 300; x < monitor.centre() + 300; ++x)
            if (is_dark(shot.at(x, y))) body.add(x, y);
    return body;
}

// Whether the pill's body is drawn whole where it belongs: inside its 1.5 px
// rim, from 44 to 84 px below the monitor's top edge, and centred to within
// 3 px (its ends' anti-aliasing, and the glow of the listening pill's orb
// on its left end).
bool pill_in_place(const Found& body, const Monitor& monitor) {
    const int top = body.top - monitor.area.y, bottom = body.bottom - monitor.area.y;
    return body.pixels >= 2000 && top >= 44 && top <= 47 && bottom >= 80 && bottom <= 83 &&
           std::abs(body.left + body.right - 2 * monitor.centre()) <= 6;
}

// What the pill on `monitor` shows in `shot`: "done", "pill" (any other
// state) or "-" (no whole pill in its place).
std::string pill_look(const Shot& shot, const Monitor& monitor) {
    if (!pill_in_place(pill_body(shot, monitor), monitor)) return "-";
    return Look(crop(shot, monitor.check())).warm >= 4 ? "done" : "pill";
}

// ---- The desktop around the program ----

// The pattern: red across, green down, blue in diagonal stripes; no channel
// below 0x80, so the dark pill and bubble stand out from it.
std::uint32_t pattern_colour(int x, int y, int width, int height) {
    static constexpr std::uint32_t stripes[] = {0x80, 0xc0, 0xff};
    const std::uint32_t r = 0x80 + static_cast<std::uint32_t>(x * 0x7f / width);
    const std::uint32_t g = 0x80 + static_cast<std::uint32_t>(y * 0x7f / height);
    return r << 16 | g << 8 | stripes[((x + y) / 6) % 3];
}

// A window that fills the screen, painted with the pattern, and notes every
// button press it gets. The window manager leaves it alone: it would fit a
// full-screen window to one monitor when the monitors change.
class PatternWindow {
public:
    PatternWindow() : dpy_(XOpenDisplay(nullptr)) {
        if (!dpy_) return;
        const int screen = DefaultScreen(dpy_);
        width_ = DisplayWidth(dpy_, screen);
        height_ = DisplayHeight(dpy_, screen);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, width_, height_, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWOverrideRedirect, &attrs);
        XStoreName(dpy_, window_, "window beneath");
        // The server paints the pattern itself, whatever this test is doing.
        const unsigned depth = DefaultDepth(dpy_, screen);
        pixmap_ = XCreatePixmap(dpy_, window_, width_, height_, depth);
        XImage* image =
            XCreateImage(dpy_, DefaultVisual(dpy_, screen), depth, ZPixmap, 0, nullptr, width_, height_, 32, 0);
        image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * height_));
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) XPutPixel(image, x, y, pattern_colour(x, y, width_, height_));
        XPutImage(dpy_, pixmap_, DefaultGC(dpy_, screen), image, 0, 0, 0, 0, width_, height_);
        XDestroyImage(image);
        XSetWindowBackgroundPixmap(dpy_, window_, pixmap_);
        XSelectInput(dpy_, window_, ButtonPressMask);
        XMapWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    ~PatternWindow() {
        if (!dpy_) return;
        XDestroyWindow(dpy_, window_);
        XFreePixmap(dpy_, pixmap_);
        XCloseDisplay(dpy_);
    }
    PatternWindow(const PatternWindow&) = delete;
    PatternWindow& operator=(const PatternWindow&) = delete;

    bool opened() const { return dpy_ != nullptr; }

    // The screen as this window alone shows it.
    Shot pattern() const {
        Shot shot{width_, height_, {}};
        shot.pixels.reserve(static_cast<std::size_t>(width_) * height_);
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) shot.pixels.push_back(pattern_colour(x, y, width_, height_));
        return shot;
    }

    // The root position of the first button press since the last call, if
    // one came.
    std::optional<std::pair<int, int>> next_press() {
        XEvent ev;
        while (XCheckWindowEvent(dpy_, window_, ButtonPressMask, &ev))
            if (ev.type == ButtonPress) return std::pair{ev.xbutton.x_root, ev.xbutton.y_root};
        return std::nullopt;
    }

private:
    Display* dpy_;
    Window window_ = 0;
    Pixmap pixmap_ = 0;
    int width_ = 0, height_ = 0;
};

// The microphone of the test's PulseAudio, fed as a real one is: at the pace
// of real time, silence but for the speech handed to say().
class Microphone {
public:
    Microphone() {
        const char* fifo = std::getenv("QUILLORA_TEST_MIC_FIFO");
        // PulseAudio holds the FIFO open; without it there is nobody to hear.
        fd_ = fifo ? ::open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (fd_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~Microphone() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    bool opened() const { return fd_ >= 0; }

    // Queues 16 kHz mono s16le samples.
    void say(const std::string& samples) {
        std::lock_guard lock(lock_);
        pending_ += samples;
    }
    bool said() {
        std::lock_guard lock(lock_);
        return pending_.empty();
    }

private:
    void run() {
        constexpr std::size_t tenth = 3200;  // 0.1 s
        auto next = Clock::now();
        while (running_) {
            std::string chunk;
            {
                std::lock_guard lock(lock_);
                chunk = pending_.substr(0, tenth);
                pending_.erase(0, chunk.size());
            }
            chunk.resize(tenth, '\0');
            // A full FIFO nobody reads must not hold up the end of the test.
            for (std::size_t at = 0; at < chunk.size() && running_;) {
                pollfd ready{fd_, POLLOUT, 0};
                if (::poll(&ready, 1, 100) <= 0) continue;
                const ssize_t n = ::write(fd_, chunk.data() + at, chunk.size() - at);
                if (n < 0 && errno != EAGAIN) return;
                if (n > 0) at += static_cast<std::size_t>(n);
            }
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    }

    int fd_ = -1;
    std::mutex lock_;  // guards pending_
    std::string pending_;
    std::atomic<bool> running_ = true;
    std::thread thread_;
};

bool microphone_in_use() { return !test::run_command("pactl list short source-outputs").empty(); }

// The program started as at login by an onboarded user of the on-device
// engine, with a model that real whisper.cpp runs and that hears "hello
// world" in any speech.
struct StartedProgram {
    test::TempDir home;
    std::unique_ptr<test::ProgramRun> run;

    StartedProgram() {
        test::write_whisper_model(test::onboard_local_user(home.path()) / "ggml-base.bin", test::base_model_dims(),
                                  test::Weights::fixed_text);
        run = test::start_program_at_login(home.path());
    }
};

// The dictation key, let go however the test ends.
class HeldKey {
public:
    explicit HeldKey(TestScreen& screen) : screen_(screen) { screen_.key(platform::x11::keycode_right_ctrl, true); }
    ~HeldKey() { release(); }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;

    void release() {
        if (std::exchange(held_, false)) screen_.key(platform::x11::keycode_right_ctrl, false);
    }

private:
    TestScreen& screen_;
    bool held_ = true;
};

// The desktop, set up once for the tests: the program at rest in the tray,
// the window beneath on the screen.
struct Desk {
    TestScreen screen;
    Microphone microphone;
    std::string speech;
    PatternWindow beneath;  // before the program, whose overlay is then above it from the start
    StartedProgram program;
    Shot at_rest;  // the screen with the program at rest: the pattern alone
};

class OverlayOnScreen : public ::testing::Test {
protected:
    static void TearDownTestSuite() { desk_.reset(); }

    void SetUp() override {
        SKIP_WITHOUT_DESKTOP();
        if (!desk_) {
            desk_ = std::make_unique<Desk>();
            ASSERT_NE(desk_->screen.display(), nullptr);
            ASSERT_TRUE(desk_->microphone.opened()) << "no microphone FIFO to feed";
            test::TempDir scratch;
            desk_->speech = test::speech_samples(scratch.path());
            ASSERT_TRUE(desk_->beneath.opened());
            ASSERT_TRUE(desk_->program.run->started());
            // Started: its keyboard hook listens and its overlay is ready.
            desk_->program.run->wait_for_rest(120s);
            desk_->at_rest = desk_->beneath.pattern();
        }
        ASSERT_GT(desk_->speech.size(), 16000u) << "espeak-ng or sox failed";
        ASSERT_TRUE(desk_->program.run->running()) << desk_->program.run->output();
        // At rest, the program draws nothing anywhere.
        ASSERT_TRUE(back_at_rest("at_rest", 30s));
    }

    TestScreen& screen() { return desk_->screen; }

    // Waits until the screen shows the window beneath alone again, pixel for
    // pixel; on failure says where it differs and saves both.
    ::testing::AssertionResult back_at_rest(const std::string& name, std::chrono::seconds limit) {
        const Shot& before = desk_->at_rest;
        Shot now;
        const bool back = test::wait_for([&] { return (now = grab_all(screen())) == before; }, limit);
        if (back) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the screen is not as it was, changed: " << changes(before, now).text()
               << " (before: " << save(before, name + ".before") << ", now: " << save(now, name + ".now") << ")";
    }

    // Whether the screen away from the overlay's items on `monitor` shows the
    // window beneath alone; on failure says where it differs and saves both.
    ::testing::AssertionResult only_items_drawn(const Monitor& monitor, const std::string& name) {
        const Shot& before = desk_->at_rest;
        const Shot now = grab_all(screen());
        const Found away = changes(before, now, monitor.items());
        if (away.pixels == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "away from the pill and the bubble on " << monitor.text() << ", changed: " << away.text()
               << " (before: " << save(before, name + ".before") << ", now: " << save(now, name + ".now") << ")";
    }

    // Presses the dictation key with the pointer at `pointer` and speaks once
    // the microphone records: the pill must show at the top centre of
    // `monitor`, and nothing else anywhere.
    void begin_dictation(std::optional<HeldKey>& key, std::pair<int, int> pointer, const Monitor& monitor,
                         const std::string& name) {
        screen().move(pointer.first, pointer.second);
        key.emplace(screen());
        ASSERT_TRUE(test::wait_for(microphone_in_use, 30s)) << "the key press started no recording\n" << output();
        desk_->microphone.say(desk_->speech);
        Shot now;
        ASSERT_TRUE(
            test::wait_for([&] { return pill_in_place(pill_body(now = grab_all(screen()), monitor), monitor); }, 30s))
            << "no pill at the top centre of " << monitor.text() << "; dark there: " << pill_body(now, monitor).text()
            << " (now: " << save(now, name + ".now") << ")\n"
            << output();
        EXPECT_TRUE(only_items_drawn(monitor, name));
    }

    std::string output() const { return desk_->program.run->output(); }

    static std::unique_ptr<Desk> desk_;
};

std::unique_ptr<Desk> OverlayOnScreen::desk_;

TEST_F(OverlayOnScreen, DrawsOnlyThePillAndLiveTextLetsClicksThroughAndLeavesNothingWhenDone) {
    const Monitor monitor{{0, 0, screen().width(), screen().height()}};
    std::optional<HeldKey> key;
    ASSERT_NO_FATAL_FAILURE(begin_dictation(key, {300, 700}, monitor, "listening"));

    // A click on the pill goes to the window beneath.
    const int x = monitor.centre(), y = monitor.area.y + 64;
    desk_->beneath.next_press();
    screen().click_at(x, y);
    std::optional<std::pair<int, int>> press;
    test::wait_for(
        [&] {
            if (!press) press = desk_->beneath.next_press();
            return press.has_value();
        },
        10s);
    EXPECT_EQ(press, (std::optional{std::pair{x, y}})) << "the click on the pill did not reach the window beneath";

    // Once the pause after the speech ends a segment and it is transcribed,
    // its text shows in the bubble below the pill.
    const bool live_text = test::wait_for(
        [&] {
            const Look bubble(screen().grab(monitor.bubble()));
            return bubble.dark >= 400 && bubble.bright >= 10;
        },
        60s);
    EXPECT_TRUE(live_text) << "no live text below the pill (now: " << save(grab_all(screen()), "live_text.now") << ")\n"
                           << output();
    EXPECT_TRUE(only_items_drawn(monitor, "live_text"));

    // Released: the done pill (thinking before it may be over too soon to
    // see), then after the fade nothing at all; and never anything away from
    // the pill and the bubble.
    key->release();
    std::string looks;  // what the pill showed, grab after grab, repeats left out
    std::optional<std::string> away;
    Shot now;
    const bool back = test::wait_for(
        [&] {
            now = grab_all(screen());
            if (const std::string look = " " + pill_look(now, monitor); !looks.ends_with(look)) looks += look;
            const Found c = changes(desk_->at_rest, now, monitor.items());
            if (c.pixels > 0 && !away) away = "changed: " + c.text() + " (now: " + save(now, "released_away.now") + ")";
            return now == desk_->at_rest;
        },
        60s);
    EXPECT_NE(looks.find(" done"), std::string::npos) << "the pill never showed done; it showed:" << looks;
    EXPECT_EQ(away, std::nullopt) << "away from the pill and the bubble after the release";
    EXPECT_TRUE(back) << "after the dictation, changed: " << changes(desk_->at_rest, now).text()
                      << " (before: " << save(desk_->at_rest, "done.before") << ", now: " << save(now, "done.now")
                      << "); the pill showed:" << looks;
}

TEST_F(OverlayOnScreen, ShowsThePillOnTheMonitorUnderThePointerAtEachPress) {
    const int width = screen().width(), height = screen().height();
    const Monitor left{{0, 0, width / 2, height}}, right{{width / 2, 0, width - width / 2, height}};
    // Two monitors side by side on the one screen, gone again however the
    // test ends: a later test of these services finds one.
    test::ScopedMonitor added_left("QUILLORA_TEST_LEFT", 0, 0, width / 2, height);
    test::ScopedMonitor added_right("QUILLORA_TEST_RIGHT", width / 2, 0, width - width / 2, height);
    ASSERT_TRUE(back_at_rest("two_monitors", 30s));

    // The overlay follows the pointer from one recording to the next: the
    // right monitor first, where it never was.

    const std::pair<Monitor, std::pair<int, int>> presses[] = {
        {right, {width - 200, height * 2 / 3}},
        {left, {200, height / 3}},
    };
    for (const auto& [monitor, pointer] : presses) {
        SCOPED_TRACE(monitor.text());
        const std::string name = monitor.area.x == 0 ? "left" : "right";
        {
            std::optional<HeldKey> key;
            ASSERT_NO_FATAL_FAILURE(begin_dictation(key, pointer, monitor, name));
            test::wait_for([&] { return desk_->microphone.said(); }, 30s);
        }
        ASSERT_TRUE(back_at_rest(name + "_done", 60s));
    }
}

}  // namespace
}  // namespace quillora::app

int main(int argc, char** argv) { return quillora::test::program_or_tests(argc, argv); }
