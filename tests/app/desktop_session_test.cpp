// The real shell on a desktop like a user's: its own X server with a
// reparenting window manager (openbox) and a compositing manager (xcompmgr),
// started by `tests/support/with-services --desktop`. The overlay spread over
// the monitor lets every click through to the window beneath and stays out of
// the window manager's hands; it shows nothing, and keeps its first place,
// until its page is ready; a busy loop still answers the pages' commands.

#include "app/app_config.h"
#include "app/shell_handlers.h"
#include "common/json.h"
#include "support/shell/shell_harness.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using test::spin_until;

// The test's own connection to the X server and the size of its screen,
// closed however the test ends.
struct OwnDisplay {
    Display* dpy = XOpenDisplay(nullptr);
    int width = dpy ? DisplayWidth(dpy, DefaultScreen(dpy)) : 0;
    int height = dpy ? DisplayHeight(dpy, DefaultScreen(dpy)) : 0;

    OwnDisplay() = default;
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;
    ~OwnDisplay() {
        if (dpy) XCloseDisplay(dpy);
    }
};

bool compositor_runs() {
    return spin_until([] { return gdk_screen_is_composited(gdk_screen_get_default()); });
}

// An application window under the overlay, as big as the screen, that notes
// every button press it gets. The window manager frames and places it.
struct WindowBeneath {
    Display* dpy = XOpenDisplay(nullptr);
    Window window = 0;

    WindowBeneath() {
        if (!dpy) return;
        const int width = DisplayWidth(dpy, DefaultScreen(dpy));
        const int height = DisplayHeight(dpy, DefaultScreen(dpy));
        window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, width, height, 0, 0, 0x204060);
        XStoreName(dpy, window, "window beneath");
        XSelectInput(dpy, window, ButtonPressMask | StructureNotifyMask);
        XMapWindow(dpy, window);
        XSync(dpy, False);
    }
    ~WindowBeneath() {
        if (!dpy) return;
        XDestroyWindow(dpy, window);
        XCloseDisplay(dpy);
    }

    bool viewable() {
        XWindowAttributes attrs{};
        return XGetWindowAttributes(dpy, window, &attrs) && attrs.map_state == IsViewable;
    }

    // The root position of the next button press, if one came.
    std::optional<std::pair<int, int>> next_press() {
        XEvent ev;
        while (XCheckWindowEvent(dpy, window, ButtonPressMask | StructureNotifyMask, &ev)) {
            if (ev.type == ButtonPress) return std::pair{ev.xbutton.x_root, ev.xbutton.y_root};
        }
        return std::nullopt;
    }

    // Whether the rectangle of the screen lies inside this window.
    bool covers(int x, int y) {
        XWindowAttributes attrs{};
        XGetWindowAttributes(dpy, window, &attrs);
        int left = 0, top = 0;
        Window child;
        XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &left, &top, &child);
        return x >= left && y >= top && x < left + attrs.width && y < top + attrs.height;
    }
};

Window parent_of(Display* dpy, Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(dpy, w, &root, &parent, &children, &count);
    if (children) XFree(children);
    return parent;
}

// The root window's children, bottom first.
std::vector<Window> stacking(Display* dpy) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count);
    std::vector<Window> order(children, children + count);
    if (children) XFree(children);
    return order;
}

// The top-level window (a child of the root) that holds `w`.
Window top_level(Display* dpy, Window w) {
    while (true) {
        Window parent = parent_of(dpy, w);
        if (parent == 0 || parent == DefaultRootWindow(dpy)) return w;
        w = parent;
    }
}

void click_at(Display* dpy, int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
}

// The colour of the screen at (x, y) as the compositing manager drew it: it
// draws onto the root window.
unsigned long screen_pixel(Display* dpy, int x, int y) {
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
}

void switch_workspace(Display* dpy, long index) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = DefaultRootWindow(dpy);
    ev.xclient.message_type = XInternAtom(dpy, "_NET_CURRENT_DESKTOP", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = index;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(dpy, False);
}

struct ConfiguredShell : Harness {
    AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    explicit ConfiguredShell(std::map<std::string, std::string> pages = {}) : Harness(std::move(pages)) {
        for (const auto& spec : config.windows) shell->create_window(spec);
    }
};

// A page that reports itself loaded, then asks for "later" again and again and
// reports every answer's time; "later" answers from another thread, as the
// commands that run as tasks do.
constexpr const char* kAskingPage = R"(<!doctype html>
<meta charset="utf-8"><title>asking</title>
<script type="module">
import { invoke } from "/assets/event-RshfDNcB.js";
await invoke("loaded");
const times = [];
for (let i = -3; i < 20; i++) {
  const start = performance.now();
  await invoke("later");
  if (i >= 0) times.push(Math.round(performance.now() - start));  // the first ones warm up
}
await invoke("done", { times });
</script>)";

TEST(DesktopSession, TheOverlayLetsEveryClickThroughAndStaysOutOfTheWindowManagersHands) {
    SKIP_WITHOUT_DESKTOP();
    ConfiguredShell h;
    make_overlay_click_through(*h.shell);
    OwnDisplay own;
    ASSERT_NE(own.dpy, nullptr);
    const auto& [dpy, width, height] = own;
    ASSERT_TRUE(compositor_runs()) << "no compositing manager runs";

    WindowBeneath beneath;
    ASSERT_NE(beneath.dpy, nullptr);
    ASSERT_TRUE(spin_until([&] { return beneath.viewable(); }));
    // The overlay spread over the monitor, as at start and at every key press,
    // showing the pill.
    h.shell->set_window_bounds("overlay", 0, 0, width, height);
    h.shell->emit_to("overlay", "hud", R"({"state":"thinking","message":""})");
    const Window overlay = h.shell->x11_window("overlay");
    auto overlay_geometry = [&] {
        XWindowAttributes attrs{};
        XGetWindowAttributes(dpy, overlay, &attrs);
        return std::array<int, 5>{attrs.x, attrs.y, attrs.width, attrs.height, attrs.map_state};
    };
    ASSERT_TRUE(spin_until([&] { return overlay_geometry() == std::array<int, 5>{0, 0, width, height, IsViewable}; }));

    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, overlay, &attrs);
    EXPECT_TRUE(attrs.override_redirect);
    EXPECT_EQ(parent_of(dpy, overlay), DefaultRootWindow(dpy)) << "the window manager took the overlay in";

    // Transparent but for the pill, the overlay's page composited even on this
    // X server without a graphics processor: the window beneath shows through
    // everywhere else, and the dark pill is drawn over it at the top centre.
    EXPECT_TRUE(h.shell->composites_pages("overlay"));
    for (const auto& [x, y] :
         {std::pair{width / 2, height / 2}, {40, 40}, {width - 40, height - 40}, {width / 2, 200}}) {
        EXPECT_TRUE(spin_until([&, x = x, y = y] { return screen_pixel(dpy, x, y) == 0x204060; }, 20s))
            << "the overlay hides the window beneath at " << x << "," << y;
    }
    auto pill_drawn = [&] {
        for (int x = width / 2 - 50; x <= width / 2 + 50; x += 5) {
            const unsigned long p = screen_pixel(dpy, x, 64);
            if (((p >> 16) & 0xff) < 0x40 && ((p >> 8) & 0xff) < 0x40 && (p & 0xff) < 0x40) return true;
        }
        return false;
    };
    // The page may have loaded after the state was sent, which it then missed:
    // sent again each second, the same state changes nothing.
    int polls = 0;
    EXPECT_TRUE(spin_until(
        [&] {
            if (++polls % 20 == 0) h.shell->emit_to("overlay", "hud", R"({"state":"thinking","message":""})");
            return pill_drawn();
        },
        20s))
        << "the pill never showed";

    // The pill at the top centre, the bubble's place below it, the middle
    // and the corners.
    const std::pair<int, int> points[] = {
        {width / 2, 64}, {width / 2, 120}, {width / 2, height / 2}, {40, height - 40}, {width - 40, height - 40},
    };
    for (const auto& [x, y] : points) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        ASSERT_TRUE(beneath.covers(x, y)) << "the window manager placed the test window elsewhere";
        click_at(dpy, x, y);
        std::optional<std::pair<int, int>> press;
        spin_until(
            [&] {
                if (!press) press = beneath.next_press();
                return press.has_value();
            },
            10s);
        EXPECT_EQ(press, (std::optional{std::pair{x, y}})) << "the click did not reach the window beneath there";
    }

    // Clicked, the window beneath was raised and focused; the overlay stays
    // above it, out of the focus, and on every workspace.
    auto overlay_above = [&] {
        const auto order = stacking(dpy);
        const auto o = std::find(order.begin(), order.end(), overlay);
        const auto b = std::find(order.begin(), order.end(), top_level(dpy, beneath.window));
        return o != order.end() && b != order.end() && o > b;
    };
    EXPECT_TRUE(overlay_above());
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    EXPECT_NE(focus, overlay);
    h.shell->set_window_bounds("overlay", 0, 0, width, height);  // the next key press
    EXPECT_TRUE(spin_until(overlay_above));

    switch_workspace(dpy, 1);
    EXPECT_TRUE(spin_until([&] { return !beneath.viewable(); })) << "the workspace did not change";
    EXPECT_EQ(overlay_geometry()[4], IsViewable);
    switch_workspace(dpy, 0);
    spin_until([&] { return beneath.viewable(); });
}

// An overlay page that says it is ready when the test tells it to.
constexpr const char* kHeldOverlayPage = R"(<!doctype html>
<meta charset="utf-8"><title>held</title>
<script type="module">
import { heldUntilReady, invoke, listen, ready } from "/assets/event-RshfDNcB.js";
listen("go", () => ready());
await invoke("loaded", { held: heldUntilReady });
</script>)";

// Rectangles of the window's visible (bounding) shape: none shows nothing.
int bounding_rectangles(Display* dpy, Window w) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, w, ShapeBounding, &count, &ordering);
    if (rects) XFree(rects);
    return count;
}

TEST(DesktopSession, TheOverlayShowsNothingAndStaysPutUntilItsPageIsReady) {
    SKIP_WITHOUT_DESKTOP();
    ConfiguredShell h(std::map<std::string, std::string>{{"/overlay.html", kHeldOverlayPage}});
    std::optional<bool> held;
    h.commands.add_sync("loaded", [&](const common::JsonValue& args) {
        held = args.find("held")->as_bool();
        return std::string("null");
    });
    make_overlay_click_through(*h.shell);
    OwnDisplay own;
    ASSERT_NE(own.dpy, nullptr);
    const auto& [dpy, width, height] = own;
    ASSERT_TRUE(compositor_runs()) << "no compositing manager runs";
    ASSERT_TRUE(spin_until([&] { return held.has_value(); })) << "the page never loaded";
    EXPECT_TRUE(*held);

    const Window overlay = h.shell->x11_window("overlay");
    auto geometry = [&] {
        XWindowAttributes attrs{};
        XGetWindowAttributes(dpy, overlay, &attrs);
        return std::array<int, 4>{attrs.x, attrs.y, attrs.width, attrs.height};
    };
    // Placed while held: the place waits, and nothing shows, compositor or not.
    h.shell->set_window_bounds("overlay", 0, 0, width, height);
    std::atomic<bool> placed = false;
    h.shell->post([&] { placed = true; });  // runs after the placement, in order
    ASSERT_TRUE(spin_until([&] { return placed.load(); }));
    XSync(dpy, False);
    EXPECT_EQ(geometry(), (std::array<int, 4>{0, 0, 800, 600}));
    EXPECT_EQ(bounding_rectangles(dpy, overlay), 0);

    h.shell->emit_to("overlay", "go", "null");
    EXPECT_TRUE(spin_until([&] { return geometry() == std::array<int, 4>{0, 0, width, height}; }));
    EXPECT_TRUE(spin_until([&] { return bounding_rectangles(dpy, overlay) > 0; })) << "the ready overlay shows nothing";
}

TEST(DesktopSession, ABusyLoopStillAnswersPageCommandsWithinASecond) {
    SKIP_WITHOUT_DESKTOP();
    ConfiguredShell h(std::map<std::string, std::string>{{"/asking.html", kAskingPage}});
    std::atomic<bool> loaded = false;
    std::optional<common::JsonValue> times;
    h.commands.add_sync("loaded", [&](const common::JsonValue&) {
        loaded = true;
        return std::string("null");
    });
    h.commands.add("later", [](const common::JsonValue&, Responder r) {
        std::thread([r] { r.resolve_null(); }).detach();
    });
    h.commands.add_sync("done", [&](const common::JsonValue& args) {
        times = *args.find("times");
        return std::string("null");
    });

    // The loop kept busy: the overlay spread over the screen animates its
    // pill, a flood of events goes to it from another thread, and redrawing
    // never catches up, as a page that keeps drawing on a loaded machine can:
    // GDK redraws at a priority above idle, so a source at that priority that
    // is always ready stands in for it. Answers must still come.
    const guint redraw = g_idle_add_full(
        GDK_PRIORITY_REDRAW,
        [](gpointer) -> gboolean {
            const auto until = std::chrono::steady_clock::now() + 2ms;
            while (std::chrono::steady_clock::now() < until) {
            }
            return G_SOURCE_CONTINUE;
        },
        nullptr, nullptr);
    {
        OwnDisplay own;
        ASSERT_NE(own.dpy, nullptr);
        h.shell->set_window_bounds("overlay", 0, 0, own.width, own.height);
    }
    h.shell->emit_to("overlay", "hud", R"({"state":"thinking","message":""})");
    std::atomic<bool> flooding = true;
    std::thread flood([&] {
        for (int i = 0; flooding; ++i) {
            h.shell->emit_to("overlay", "level", std::to_string((i % 10) / 10.0));
            std::this_thread::sleep_for(1ms);
        }
    });

    platform::WindowSpec asking;
    asking.label = "asking";
    asking.page = "/asking.html";
    asking.title = "asking";
    asking.focused = false;
    asking.focusable = false;
    h.shell->create_window(asking);
    const bool answered = spin_until([&] { return times.has_value(); }, 90s);
    flooding = false;
    flood.join();
    g_source_remove(redraw);
    ASSERT_TRUE(loaded) << "the asking page never loaded";
    ASSERT_TRUE(answered) << "the page's commands were not all answered within 90 s";
    // Every answer came; a loaded machine may delay one or two, the typical
    // one comes within a second.
    std::vector<long> ms;
    for (const common::JsonValue& t : times->items()) ms.push_back(std::lround(t.as_double()));
    std::sort(ms.begin(), ms.end());
    ASSERT_EQ(ms.size(), 20u);
    EXPECT_LT(ms[ms.size() / 2], 1000) << "answers in ms: " << common::to_json(*times);
}

TEST(DesktopSession, TheMainPageKnowsWhenItsWindowIsHiddenOrMinimized) {
    SKIP_WITHOUT_DESKTOP();
    const char* page = R"(<!doctype html><script type="module">
import { invoke } from "/assets/event-RshfDNcB.js";
document.addEventListener("visibilitychange", () => invoke("seen", { state: document.visibilityState }));
invoke("seen", { state: document.visibilityState });
</script>)";
    ConfiguredShell h(std::map<std::string, std::string>{{"/visibility.html", page}});
    std::vector<std::string> seen;
    h.commands.add_sync("seen", [&](const common::JsonValue& args) {
        seen.push_back(args.find("state")->as_string());
        return std::string("null");
    });
    platform::WindowSpec spec = h.config.windows.at(0);  // main, hidden until shown
    spec.label = "visibility";
    spec.page = "/visibility.html";
    h.shell->create_window(spec);
    ASSERT_TRUE(spin_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.back(), "hidden");
    auto now = [&](const char* state) { return spin_until([&] { return !seen.empty() && seen.back() == state; }); };

    h.shell->show_window("visibility");
    EXPECT_TRUE(now("visible")) << "shown";
    OwnDisplay own;
    ASSERT_NE(own.dpy, nullptr);
    XIconifyWindow(own.dpy, h.shell->x11_window("visibility"), DefaultScreen(own.dpy));
    XSync(own.dpy, False);
    EXPECT_TRUE(now("hidden")) << "minimized";
    h.shell->show_window("visibility");
    EXPECT_TRUE(now("visible")) << "brought back";
    h.shell->hide_window("visibility");
    EXPECT_TRUE(now("hidden")) << "hidden";
}

}  // namespace
}  // namespace quillora::app
