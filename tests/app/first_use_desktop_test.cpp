// The first moments after a start, on a desktop like a user's: a window
// manager (openbox, or fluxbox with its X tray) and a compositing manager
// (xcompmgr), from tests/support/with-services --desktop[=fluxbox].
//
// - The real program, started into the tray as at login: the first press of
//   the dictation key draws the pill on the screen (read back from the X
//   server) as soon as later presses do, fading in as they do; nothing of GTK
//   warns at the start, the first dictation or Quit.
// - The main window in the real shell: the first visit to Settings draws the
//   pane as soon as later visits do.
//
// The bounds are 300 ms for the pill and 200 ms for the pane. On a busy
// machine any frame may come late for reasons of its own, so each bound is
// checked against later pills or visits measured in the same run (the first
// may take 1.5 times the quickest of them when that is more), and a start that
// misses it is tried again, up to three times: a first pill or visit that pays
// for first-time work pays for it at every start, by far more than that.
//
// The same binary is the program: `--program` runs it with the build's own
// start-up (no account backend, no update settings), quitting from its tray
// menu on SIGUSR1 where the desktop shows no tray icon to click.

#include "app/app_config.h"
#include "common/json.h"
#include "support/program/program_mode.h"
#include "support/program/program_run.h"
#include "support/shell/shell_harness.h"
#include "support/test_support.h"
#include "support/x11/x11_test_client.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quillora::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScreenRect;
using test::TestScreen;

constexpr unsigned kRightCtrl = 105;
constexpr unsigned kLeftShift = 50;
constexpr int kTries = 3;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// How far apart two grabs of one rectangle are: the mean over the pixels of
// the summed differences of the three channels (0 to 765).
double difference(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        for (int shift : {0, 8, 16}) sum += std::abs(int((a[i] >> shift) & 0xff) - int((b[i] >> shift) & 0xff));
    return sum / static_cast<double>(a.size());
}

// What the screen showed in a rectangle after an action.
struct Appearance {
    std::optional<double> after_ms;  // when it first changed, since the action
    bool faded = false;              // a look part-way between the old one and the new was on the screen
    std::vector<std::pair<double, double>> samples;  // (ms, difference from before)

    std::string text() const {
        std::ostringstream out;
        out << (after_ms ? std::to_string(static_cast<int>(*after_ms)) + " ms" : std::string("never")) << " [";
        for (const auto& [t, d] : samples) out << " " << static_cast<int>(t) << ":" << static_cast<int>(d);
        out << " ]";
        return out.str();
    }
};

// A change of more than this (of 765) is something drawn, not noise.
constexpr double kDrawn = 2.0;

// Grabs `region`, runs `act`, then grabs it again and again until it has
// changed and 500 ms have passed, or `limit`.
Appearance watch(TestScreen& screen, const ScreenRect& region, const std::function<void()>& act,
                 std::chrono::milliseconds limit) {
    const auto before = screen.grab(region);
    Appearance seen;
    const auto start = Clock::now();
    act();
    while (ms_since(start) < static_cast<double>(limit.count())) {
        const double d = difference(before, screen.grab(region));
        const double t = ms_since(start);
        if (seen.samples.empty() || std::abs(seen.samples.back().second - d) > 0.5) seen.samples.emplace_back(t, d);
        if (!seen.after_ms && d > kDrawn) seen.after_ms = t;
        if (seen.after_ms && t - *seen.after_ms > 500) break;
        std::this_thread::sleep_for(1ms);
    }
    if (!seen.after_ms) return seen;
    // Faded: before the look settled, one drawn at 10 % to 80 % of the way.
    double settled = 0;
    for (const auto& sample : seen.samples) settled = std::max(settled, sample.second);
    for (const auto& [t, d] : seen.samples) {
        if (t < *seen.after_ms) continue;
        if (d >= 0.9 * settled) break;
        if (d >= 0.1 * settled && d <= 0.8 * settled) seen.faded = true;
    }
    return seen;
}

// The quickest of later measurements, and what the first may take beside it.
double allowed(double bound_ms, const std::vector<double>& later_ms) {
    if (later_ms.empty()) return bound_ms;
    return std::max(bound_ms, 1.5 * *std::min_element(later_ms.begin(), later_ms.end()));
}

// ---- The program ----

// A viewable window of process `pid`, at most `max_side` wide and high,
// anywhere in the tree (an icon in the X tray is a child of the tray); 0 when
// there is none.
Window small_window_of(Display* dpy, pid_t pid, int max_side) {
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::function<Window(Window)> search = [&](Window w) -> Window {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
                Success &&
            data) {
            const bool ours = format == 32 && count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
            XFree(data);
            XWindowAttributes attrs{};
            if (ours && XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable && attrs.width <= max_side &&
                attrs.height <= max_side)
                return w;
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n && !found; ++i) found = search(children[i]);
            if (children) XFree(children);
        }
        return found;
    };
    const Window found = search(DefaultRootWindow(dpy));
    XSync(dpy, False);
    XSetErrorHandler(previous);
    return found;
}

// The viewable children of the root window, bottom first.
std::vector<Window> top_level_windows(Display* dpy) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    std::vector<Window> viewable;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return viewable;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes attrs{};
        if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable) viewable.push_back(children[i]);
    }
    if (children) XFree(children);
    return viewable;
}

// GTK's own complaints (and GLib's about GTK's objects) in the output.
std::vector<std::string> gtk_warnings(const std::string& output) {
    static const std::regex complaint(R"((Gdk|Gtk|GLib-GObject)-(WARNING|CRITICAL))");
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, complaint)) found.push_back(line);
    return found;
}

// The program started as at login, by an onboarded user of the on-device
// engine whose model file is there (its loading fails, which only the
// warm-up notices).
struct StartedProgram {
    test::TempDir home;
    std::unique_ptr<test::ProgramRun> run;
    std::string quit_by;

    StartedProgram() {
        const fs::path models = test::onboard_local_user(home.path());
        std::ofstream(models / "ggml-base.bin").put('\0');
        fs::resize_file(models / "ggml-base.bin", 150'000'000);
        run = test::start_program_at_login(home.path());
    }

    // Quits from the tray: its icon's menu where the desktop shows the icon,
    // else its menu item straight away. Answers the exit code.
    std::optional<int> quit(TestScreen& screen) {
        if (const Window icon = small_window_of(screen.display(), run->pid(), 64)) {
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(screen.display(), icon, DefaultRootWindow(screen.display()), 0, 0, &x, &y, &child);
            quit_by = "the tray icon's menu";
            const std::vector<Window> before = top_level_windows(screen.display());
            screen.click_at(x + 4, y + 4);
            // The menu opens at the pointer, a window of its own; Up selects
            // its last item, Quit.
            test::wait_for([&] { return top_level_windows(screen.display()) != before; }, 10s);
            for (const KeySym key : {XK_Up, XK_Return}) {
                const KeyCode code = XKeysymToKeycode(screen.display(), key);
                screen.key(code, true);
                screen.key(code, false);
            }
        } else {
            quit_by = "the tray menu's item";
            ::kill(run->pid(), SIGUSR1);
        }
        return run->wait_exit(20s);
    }
};

// Waits until `region` is back to `look`, or has held still for 800 ms (a
// page without compositing may keep traces of what it drew).
void wait_until_back(TestScreen& screen, const ScreenRect& region, const std::vector<std::uint32_t>& look) {
    auto last = screen.grab(region);
    auto still_since = Clock::now();
    test::wait_for(
        [&] {
            auto now = screen.grab(region);
            if (difference(last, now) > 0.5) still_since = Clock::now();
            last = std::move(now);
            return difference(look, last) < kDrawn || ms_since(still_since) > 800;
        },
        10s);
}

// One press of the dictation key, ended by another key (a cancel); answers
// how the pill came up, once it has gone again.
Appearance dictation(TestScreen& screen, const ScreenRect& pill) {
    const auto before = screen.grab(pill);
    Appearance seen = watch(screen, pill, [&] { screen.key(kRightCtrl, true); }, 5s);
    screen.key(kLeftShift, true);
    screen.key(kLeftShift, false);
    screen.key(kRightCtrl, false);
    wait_until_back(screen, pill, before);
    return seen;
}

TEST(FirstUse, TheFirstPillAfterAStartIntoTheTrayComesAndFadesInLikeLaterOnesAndGtkNeverWarns) {
    SKIP_WITHOUT_DESKTOP();
    TestScreen screen;
    ASSERT_NE(screen.display(), nullptr);
    // The overlay goes to the monitor under the pointer.
    screen.move(100, 100);
    const ScreenRect pill{screen.width() / 2 - 120, 20, 240, 100};

    std::vector<std::string> tries;
    bool met = false;
    for (int attempt = 1; attempt <= kTries && !met; ++attempt) {
        StartedProgram program;
        ASSERT_TRUE(program.run->started());
        const bool placed = test::wait_for(
            [&] { return test::find_viewable_window("Quillora Overlay", screen.width()) != 0; }, 120s);
        ASSERT_TRUE(placed) << "the overlay never covered the monitor\n" << program.run->output();
        const bool rested = program.run->wait_for_rest(120s);

        const Appearance first = dictation(screen, pill);
        std::vector<double> later;
        bool later_faded = false;
        std::string later_text;
        for (int i = 0; i < 2; ++i) {
            const Appearance next = dictation(screen, pill);
            if (next.after_ms) later.push_back(*next.after_ms);
            later_faded = later_faded || next.faded;
            later_text += "\n  later: " + next.text() + (next.faded ? ", faded in" : "");
        }
        const std::optional<int> code = program.quit(screen);
        const std::string output = program.run->output();

        // Faded in as later pills did: a machine too busy to draw any frame of
        // their fades shows none of the first's either.
        const double bound = allowed(300, later);
        met = first.after_ms && *first.after_ms <= bound && (first.faded || !later_faded);
        tries.push_back("start " + std::to_string(attempt) + (rested ? "" : " (never at rest)") + ": first " +
                        first.text() + (first.faded ? ", faded in" : ", not faded in") + ", allowed " +
                        std::to_string(static_cast<int>(bound)) + " ms" + later_text);

        EXPECT_EQ(code, std::optional<int>(0)) << "Quit from " << program.quit_by << " did not end the program\n" << output;
        tries.back() += "\n  quit from " + program.quit_by;
        EXPECT_EQ(gtk_warnings(output), std::vector<std::string>{}) << output;
    }
    std::string report;
    for (const std::string& t : tries) report += t + "\n";
    std::printf("the first pill, drawn on the screen, against the later ones:\n%s", report.c_str());
    EXPECT_TRUE(met);
}

// ---- The main window in the real shell ----

// Appended to the main window's script: once the app shell shows and its
// frames have come on time for half a second (at rest), where the two nav
// items and the panel are.
constexpr const char* kReporter = R"(
import { invoke as report } from "./event-RshfDNcB.js";
const centre = (selector) => {
  const r = document.querySelector(selector).getBoundingClientRect();
  return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
};
let last = 0;
let onTime = 0;
const tick = (now) => {
  if (!document.getElementById("app").hidden) {
    onTime = last && now - last < 50 ? onTime + 1 : 0;
    if (onTime === 30) {
      const r = document.getElementById("content").getBoundingClientRect();
      report("at_rest", {
        settings: centre('.nav-item[data-page="settings"]'),
        home: centre('.nav-item[data-page="home"]'),
        panel: { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) },
      });
      return;
    }
  }
  last = now;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
)";

struct AtRest {
    int settings_x, settings_y, home_x, home_y;
    ScreenRect panel;
};

TEST(FirstUse, TheFirstVisitToSettingsDrawsThePaneLikeLaterVisits) {
    SKIP_WITHOUT_DESKTOP();
    const EmbeddedAssets& assets = EmbeddedAssets::compiled();
    test::Harness h({{"/assets/main-BEjdeCTh.js", *assets.body("/assets/main-BEjdeCTh.js") + kReporter}});
    // The start commands of an onboarded user of the on-device engine.
    std::map<std::string, std::string> answers = test::onboarded_start_answers();
    answers["app_info"] = R"({"version":"0.2.4","data_dir":"/tmp","updates_configured":false})";
    answers["auth_status"] = R"({"configured":false,"user":null})";
    h.answer_with(answers);
    std::optional<AtRest> rest;
    h.commands.add_sync("at_rest", [&](const common::JsonValue& a) {
        auto point = [&](const char* key, const char* axis) {
            return static_cast<int>(a.find(key)->find(axis)->as_double());
        };
        rest = AtRest{point("settings", "x"), point("settings", "y"), point("home", "x"), point("home", "y"),
                      ScreenRect{point("panel", "x"), point("panel", "y"), point("panel", "width"),
                                 point("panel", "height")}};
        return std::string("null");
    });

    TestScreen screen;
    ASSERT_NE(screen.display(), nullptr);
    const AppConfig config = build_context(assets, {"0.2.4", "", ""});
    std::vector<std::string> tries;
    bool met = false;
    for (int attempt = 1; attempt <= kTries && !met; ++attempt) {
        // Each try a main window of its own, with a web process of its own.
        platform::WindowSpec spec = config.windows.at(0);
        spec.label = attempt == 1 ? "main" : "main-" + std::to_string(attempt);
        h.shell->create_window(spec);
        rest.reset();
        h.shell->show_window(spec.label);
        ASSERT_TRUE(test::spin_until([&] { return rest.has_value(); }, 120s)) << "the main window never came to rest";
        int left = 0, top = 0;
        Window child = 0;
        XTranslateCoordinates(screen.display(), h.shell->x11_window(spec.label), DefaultRootWindow(screen.display()), 0,
                              0, &left, &top, &child);
        // The top of the panel, where each page has its title, inside its
        // rounded edge.
        const ScreenRect heading{left + rest->panel.x + 24, top + rest->panel.y + 24,
                                 std::min(rest->panel.width - 48, 700), 120};
        // The screen is watched from another thread, with a connection of
        // its own, while this one runs the window's loop.
        auto visit = [&](int x, int y) {
            screen.move(left + x, top + y);
            test::spin_until([] { return false; }, 100ms);  // the nav item's hover, outside the heading
            auto seen = std::async(std::launch::async, [&] {
                TestScreen watcher;
                return watch(watcher, heading, [&] { watcher.click_at(left + x, top + y); }, 5s);
            });
            test::spin_until([&] { return seen.wait_for(0ms) == std::future_status::ready; }, 30s);
            return seen.get();
        };

        const Appearance first = visit(rest->settings_x, rest->settings_y);
        std::vector<double> later;
        std::string later_text;
        for (int i = 0; i < 2; ++i) {
            visit(rest->home_x, rest->home_y);
            const Appearance again = visit(rest->settings_x, rest->settings_y);
            if (again.after_ms) later.push_back(*again.after_ms);
            later_text += "\n  later: " + again.text();
        }
        h.shell->hide_window(spec.label);
        test::spin_until([] { return false; }, 100ms);

        const double bound = allowed(200, later);
        met = first.after_ms && *first.after_ms <= bound;
        tries.push_back("window " + std::to_string(attempt) + ": first " + first.text() + ", allowed " +
                        std::to_string(static_cast<int>(bound)) + " ms" + later_text);
    }
    std::string report;
    for (const std::string& t : tries) report += t + "\n";
    std::printf("the first visit to Settings, drawn on the screen, against later ones:\n%s", report.c_str());
    EXPECT_TRUE(met);
}

}  // namespace

}  // namespace quillora::app

int main(int argc, char** argv) { return quillora::test::program_or_tests(argc, argv); }
