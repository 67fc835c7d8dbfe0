/*
 * Tests the HUD helpers: the JSON payload and state names, which window each event goes to,
 * choosing a monitor for the pointer, placing the overlay on it, naming the foreground
 * application, and the key-down sequence. FakeWindows writes each window move into the same
 * RecordingEvents list as the events, so one comparison checks that the overlay moves before
 * "listening" is shown.
 */
#include "controller/hud.h"

#include "support/recording_events.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillora::controller {
namespace {

using platform::ForegroundWindow;
using platform::MonitorRect;
using platform::Point;
using Event = test::RecordingEvents::Event;

// Defaulted equality lets whole move lists be compared.
struct Bounds {
    std::string label;
    int x, y, width, height;
    bool operator==(const Bounds&) const = default;
};

// Records window moves into the same list as the events, so their order shows.
class FakeWindows : public platform::WindowControl {
public:
    // Keeps a reference, so the log must outlive this object.
    explicit FakeWindows(test::RecordingEvents& log) : log_(log) {}
    void show_window(std::string_view) override {}
    void hide_window(std::string_view) override {}
    // Records the bounds and logs a "moved" event to the same window, in line with the other
    // events.
    void set_window_bounds(std::string_view label, int x, int y, int w, int h) override {
        moves.push_back({std::string(label), x, y, w, h});
        log_.emit_to(label, "moved", "");
    }
    std::vector<Bounds> moves;

private:
    test::RecordingEvents& log_;
};

class FakeMonitors : public platform::Monitors {
public:
    // nullopt stands for a pointer position that cannot be read.
    std::optional<Point> pointer;
    std::vector<MonitorRect> list;
    std::optional<Point> pointer_position() override { return pointer; }
    std::vector<MonitorRect> monitors() override { return list; }
};

class FakeForeground : public platform::Foreground {
public:
    std::optional<ForegroundWindow> window;
    // When set, reading the foreground window throws, as a lost display would.
    bool fail = false;
    std::optional<ForegroundWindow> foreground_window() override {
        if (fail) throw std::runtime_error("display gone");
        return window;
    }
};

TEST(Hud, PayloadIsStateThenMessageAndGoesToTheRightWindows) {
    // The message is escaped as JSON: quotes become \" and the newline becomes \n.
    EXPECT_EQ(hud_payload_json({HudState::locked, "60"}), R"({"state":"locked","message":"60"})");
    EXPECT_EQ(hud_payload_json({HudState::error, "Microphone error: \"x\"\n"}),
              R"({"state":"error","message":"Microphone error: \"x\"\n"})");
    const std::pair<HudState, const char*> names[] = {
        {HudState::listening, "listening"}, {HudState::locked, "locked"}, {HudState::thinking, "thinking"},
        {HudState::done, "done"},           {HudState::hidden, "hidden"}, {HudState::error, "error"}};
    for (auto [state, name] : names) EXPECT_EQ(to_string(state), name);

    test::RecordingEvents events;
    emit_hud(events, {HudState::thinking, ""});
    emit_hotkey_state(events, true);
    emit_hotkey_state(events, false);
    // The HUD goes to "overlay", and the hotkey state goes to "main" as a JSON boolean.
    EXPECT_EQ(events.events(), (std::vector<Event>{{"overlay", "hud", R"({"state":"thinking","message":""})"},
                                                   {"main", "hotkey-state", "true"},
                                                   {"main", "hotkey-state", "false"}}));
}

TEST(Hud, MonitorChoice) {
    // Rectangles are x, y, width, height; `left` sits at negative x.
    const MonitorRect left{-1920, 0, 1920, 1080};
    const MonitorRect right{0, 0, 2560, 1440};
    const MonitorRect below{0, 1440, 1280, 1024};
    const std::vector<MonitorRect> three{right, left, below};
    struct Case {
        const char* what;
        Point pointer;
        std::vector<MonitorRect> monitors;
        std::optional<MonitorRect> expected;
    };
    // The first case shows that listing order does not matter for a pointer inside a monitor. A
    // pointer outside every monitor still gets one, and only an empty list gives nullopt.
    const Case cases[] = {
        {"inside the second monitor listed", {-5, 700}, three, left},
        {"top-left corner belongs to the monitor", {0, 1440}, three, below},
        {"right edge belongs to the next one", {2559, 10}, three, right},
        {"in the gap right of the lower monitor", {1500, 1500}, three, right},
        {"far outside", {100000, -100000}, {left, below}, left},
        {"no monitor at all", {0, 0}, {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_monitor(c.pointer, c.monitors), c.expected) << c.what;
}

TEST(Hud, PlaceOverlayCoversTheMonitorUnderThePointer) {
    test::RecordingEvents log;
    FakeWindows windows(log);
    FakeMonitors monitors;
    // The second monitor starts at x 1920 and y -200, so (2500, 1000) lies inside it.
    monitors.list = {{0, 0, 1920, 1080}, {1920, -200, 3840, 2160}};

    monitors.pointer = Point{2500, 1000};
    place_overlay(windows, monitors);
    // Pointer unreadable: (0, 0) decides.
    monitors.pointer.reset();
    place_overlay(windows, monitors);
    // No monitor: nothing moves.
    monitors.list.clear();
    place_overlay(windows, monitors);

    // Two moves for three calls: the overlay takes the chosen monitor's exact bounds, and the call
    // with no monitor moves nothing.
    EXPECT_EQ(windows.moves, (std::vector<Bounds>{{"overlay", 1920, -200, 3840, 2160}, {"overlay", 0, 0, 1920, 1080}}));
}

TEST(Hud, ApplicationNameRules) {
    using std::filesystem::path;
    struct Case {
        const char* what;
        std::optional<ForegroundWindow> window;
        std::string expected;
    };
    // The description wins when something is left after stripping NULs; Latin-1 is converted to
    // UTF-8. Otherwise the executable's file name is used without its last extension, and a name
    // that is not UTF-8 gives "".
    const Case cases[] = {
        {"no foreground window", std::nullopt, ""},
        {"description wins over the executable", ForegroundWindow{"Firefox", path("/usr/lib/firefox/firefox-bin")}, "Firefox"},
        {"NULs at both ends are removed", ForegroundWindow{std::string("\0Gimp\0\0", 7), std::nullopt}, "Gimp"},
        {"Latin-1 description", ForegroundWindow{"Caf\xe9", std::nullopt}, "Caf\xc3\xa9"},
        {"UTF-8 description kept", ForegroundWindow{"Caf\xc3\xa9", std::nullopt}, "Caf\xc3\xa9"},
        {"only NULs fall back to the file", ForegroundWindow{std::string("\0", 1), path("/usr/bin/gedit")}, "gedit"},
        {"last extension removed", ForegroundWindow{"", path("/usr/bin/python3.11")}, "python3"},
        {"two extensions", ForegroundWindow{"", path("/opt/tool.tar.gz")}, "tool.tar"},
        {"only a leading dot", ForegroundWindow{"", path("/home/u/.hidden")}, ".hidden"},
        {"file name not UTF-8", ForegroundWindow{"", path("/usr/bin/caf\xe9.bin")}, ""},
        {"nothing known", ForegroundWindow{"", std::nullopt}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(application_name(c.window), c.expected) << c.what;

    FakeForeground failing;
    failing.fail = true;
    // An exception from the foreground layer gives an empty name instead of propagating.
    EXPECT_EQ(foreground_app_name(failing), "");
}

TEST(Hud, KeyDownContextPlacesTheOverlayBeforeListeningAndAnswersTheName) {
    test::RecordingEvents log;
    FakeWindows windows(log);
    FakeMonitors monitors;
    monitors.pointer = Point{10, 10};
    monitors.list = {{0, 0, 800, 600}};
    FakeForeground foreground;
    foreground.window = ForegroundWindow{"", std::filesystem::path("/usr/bin/xterm")};

    // The name comes from the executable because the description is empty.
    EXPECT_EQ(key_down_context(log, windows, monitors, foreground), "xterm");
    EXPECT_EQ(log.events(), (std::vector<Event>{{"overlay", "moved", ""},
                                                {"overlay", "hud", R"({"state":"listening","message":""})"}}));
}

}  // namespace
}  // namespace quillora::controller
