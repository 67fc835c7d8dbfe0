// The real shell under the test X server: pages served through app://, the
// bridge both ways, the windows' X properties, close requests, the tray and
// the end of the process.

#include "app/app_config.h"
#include "app/commands/bridge.h"
#include "app/run.h"
#include "app/shell_handlers.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/linux/shell/gtk_shell.h"
#include "platform/linux/shell/software_gl.h"
#include "platform/linux/system/instance_lock.h"
#include "support/shell/shell_harness.h"
#include "support/test_support.h"
#include "support/x11/x11_test_client.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdk.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using test::spin_until;

// The page that exercises the bridge: it loads the real bridge module from
// the real page set and reports what it saw through commands.
constexpr const char* kTestPage = R"(<!doctype html>
<meta charset="utf-8"><title>bridge test</title>
<script type="module" src="/test.js"></script>)";

constexpr const char* kTestScript = R"(
import { invoke, listen } from "/assets/event-RshfDNcB.js";
async function settle(p) {
  try { return { ok: await p }; } catch (e) { return { err: e, type: typeof e }; }
}
const results = {};
const order = [];
const later = invoke("later", { n: 41 }).then((v) => { order.push("later"); return v; });
const a = invoke("echo", { text: "first" }).then((v) => order.push(v));
const b = invoke("echo", { text: "second" }).then((v) => order.push(v));
await Promise.all([a, b]);
await invoke("release_later");
results.later = await settle(later);
results.order = order;
results.nothing = await settle(invoke("nothing"));
results.fail = await settle(invoke("fail"));
results.unknown = await settle(invoke("no_such_command"));
results.no_args = await settle(invoke("echo"));
await listen("probe", (e) => { invoke("got", { event: e.event, payload: e.payload }); });
const stop = await listen("probe", () => { invoke("got", { event: "stopped listener ran" }); });
stop();
await invoke("ready", { results });
)";

// This process's standard error, sent to a file while the object lives (so a
// test can wait for a diagnostic) and copied to the real one at the end.
class StderrToFile {
public:
    StderrToFile() {
        std::fflush(stderr);
        const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StderrToFile() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::cerr << text();
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    std::string text() const { return common::read_file(path_).value_or(""); }

private:
    test::TempDir dir_;
    std::filesystem::path path_ = dir_.path() / "stderr";
    int saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
};

constexpr const char* kErrorText = "Can't reach \"Quillora Ultra\" \u2013 check </script>\n\tthen\u2028retry \\ \u00e9";

TEST(ShellBridge, CommandsAndEventsRoundTripThroughTheRealShell) {
    SKIP_WITHOUT_DISPLAY();
    Harness h(std::map<std::string, std::string>{{"/test.html", kTestPage}, {"/test.js", kTestScript}});
    h.commands.add_sync("echo", [](const common::JsonValue& args) {
        const common::JsonValue* text = args.find("text");
        return text ? common::to_json(*text) : std::string("\"no text\"");
    });
    h.commands.add("later", [&](const common::JsonValue&, Responder r) { h.later = r; });
    h.commands.add("release_later", [&](const common::JsonValue&, Responder r) {
        // The deferred command answers from a worker thread, as a task would.
        std::thread([held = *h.later] { held.resolve(R"({"answer":42})"); }).detach();
        h.later.reset();
        r.resolve_null();
    });
    h.commands.add_sync("nothing", [](const common::JsonValue&) { return std::string("null"); });
    h.commands.add_sync("fail", [](const common::JsonValue&) -> std::string { throw std::runtime_error(kErrorText); });
    h.commands.add_sync("ready", [&](const common::JsonValue& args) {
        h.results = *args.find("results");
        return std::string("null");
    });
    h.commands.add_sync("got", [&](const common::JsonValue& args) {
        std::lock_guard lock(h.m);
        h.got.push_back(args);
        return std::string("null");
    });

    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "/test.html";
    spec.title = "bridge test";
    h.shell->create_window(spec);
    ASSERT_TRUE(spin_until([&] { return h.results.has_value(); })) << "the test page never reported";

    const common::JsonValue& r = *h.results;
    EXPECT_EQ(common::to_json(*r.find("later")), R"({"ok":{"answer":42}})");
    EXPECT_EQ(common::to_json(*r.find("order")), R"(["first","second","later"])");
    EXPECT_EQ(common::to_json(*r.find("nothing")), R"({"ok":null})");
    const common::JsonValue& fail = *r.find("fail");
    EXPECT_EQ(fail.find("type")->as_string(), "string");
    EXPECT_EQ(fail.find("err")->as_string(), kErrorText);
    EXPECT_EQ(r.find("unknown")->find("err")->as_string(), "command no_such_command not found");
    EXPECT_EQ(common::to_json(*r.find("no_args")), R"({"ok":"no text"})");

    // Events from another thread, in order, payloads arriving as data.
    const std::string payloads[] = {
        R"({"text":"He said \"hi\" </script><script>window.hacked=1</script>\nline two)" "\u2028" R"(end","n":1})",
        R"("\u2029 ')); alert(1); //")",
        "null",
    };
    std::thread emitter([&] {
        h.shell->emit_to("overlay", "probe", "\"to a window that does not exist\"");
        for (const std::string& p : payloads) h.shell->emit_to("main", "probe", p);
    });
    emitter.join();
    ASSERT_TRUE(spin_until([&] {
        std::lock_guard lock(h.m);
        return h.got.size() >= 3;
    }));
    std::lock_guard lock(h.m);
    ASSERT_EQ(h.got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(payloads[i]);
        EXPECT_EQ(h.got[i].find("event")->as_string(), "probe");
        const common::JsonValue* payload = h.got[i].find("payload");
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(common::to_json(*payload), common::to_json(common::parse_json(payloads[i])));
    }
}

TEST(ShellBridge, PagesCannotLeaveTheAppOriginOrOpenWindows) {
    SKIP_WITHOUT_DISPLAY();
    const char* page = R"(<!doctype html><script type="module">
import { invoke } from "/assets/event-RshfDNcB.js";
const w = window.open("https://example.invalid/");
invoke("opened", { blocked: w === null }).then(() => { location.href = "data:text/html,<p>elsewhere</p>"; })
  .then(() => invoke("left"));
</script>)";
    Harness h(std::map<std::string, std::string>{{"/leave.html", page}});
    std::optional<bool> blocked;
    bool left = false;
    h.commands.add_sync("opened", [&](const common::JsonValue& args) {
        blocked = args.find("blocked")->as_bool();
        return std::string("null");
    });
    h.commands.add_sync("left", [&](const common::JsonValue&) {
        left = true;
        return std::string("null");
    });
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "/leave.html";
    StderrToFile diagnostics;
    h.shell->create_window(spec);
    ASSERT_TRUE(spin_until([&] { return left; }));
    EXPECT_EQ(blocked, true);
    // The refused navigation leaves the page where it was.
    ASSERT_TRUE(spin_until([&] { return diagnostics.text().find("refused to leave") != std::string::npos; }))
        << diagnostics.text();
    EXPECT_EQ(h.shell->window_uri("main"), "app://localhost/leave.html");
}

TEST(ShellPages, BothConfiguredPagesLoadTheirScriptAndTheBridge) {
    SKIP_WITHOUT_DISPLAY();
    // Each page script, as stored, plus a few lines that report once its
    // imports (the bridge among them) have loaded. A module script may run
    // before the style sheet has arrived, so the report waits for the page's
    // load event.
    std::map<std::string, std::string> pages;
    for (const char* key : {"/assets/main-BEjdeCTh.js", "/assets/overlay-KM_bV_lW.js"}) {
        pages[key] = *EmbeddedAssets::compiled().body(key) +
                     "\nimport { invoke as report } from \"./event-RshfDNcB.js\";\n"
                     "const send = () => report(\"loaded\", { page: location.pathname, styled: document.styleSheets.length });\n"
                     "if (document.readyState === \"complete\") send(); else addEventListener(\"load\", send);\n";
    }
    Harness h(pages);
    std::map<std::string, std::uint64_t> loaded;
    h.commands.add_sync("loaded", [&](const common::JsonValue& args) {
        loaded[args.find("page")->as_string()] = args.find("styled")->as_uint();
        return std::string("null");
    });
    AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    for (const auto& spec : config.windows) h.shell->create_window(spec);
    ASSERT_TRUE(spin_until([&] { return loaded.size() == 2; }));
    EXPECT_EQ(loaded["/index.html"], 1u);
    EXPECT_EQ(loaded["/overlay.html"], 1u);
}

TEST(ShellPages, TheOverlayShowsTheHudStateSentToItsWindow) {
    SKIP_WITHOUT_DISPLAY();
    // The overlay script as stored, plus a reporter that sends the pill's
    // state whenever its attributes change.
    std::map<std::string, std::string> pages;
    pages["/assets/overlay-KM_bV_lW.js"] =
        *EmbeddedAssets::compiled().body("/assets/overlay-KM_bV_lW.js") +
        "\nimport { invoke as report } from \"./event-RshfDNcB.js\";\n"
        "const watched = document.getElementById(\"pill\");\n"
        "new MutationObserver(() => report(\"pill\", { state: watched.dataset.state ?? \"\",\n"
        "  shown: !watched.classList.contains(\"hidden\"), text: document.getElementById(\"pill-text\").textContent }))\n"
        "  .observe(watched, { attributes: true });\n"
        "report(\"ready\");\n";
    Harness h(pages);
    bool ready = false;
    std::vector<std::string> seen;  // "state shown text"
    h.commands.add_sync("ready", [&](const common::JsonValue&) {
        ready = true;
        return std::string("null");
    });
    h.commands.add_sync("pill", [&](const common::JsonValue& args) {
        seen.push_back(args.find("state")->as_string() + (args.find("shown")->as_bool() ? " shown " : " hidden ") +
                       args.find("text")->as_string());
        return std::string("null");
    });
    AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    h.shell->create_window(config.windows.at(1));
    ASSERT_TRUE(spin_until([&] { return ready; })) << "the overlay never loaded";

    const std::pair<const char*, const char*> steps[] = {
        {R"({"state":"listening","message":""})", "listening shown "},
        {R"({"state":"error","message":"Didn't catch that"})", "error shown Didn't catch that"},
        {R"({"state":"hidden","message":""})", "hidden hidden Didn't catch that"},
    };
    for (auto [payload, expected] : steps) {
        SCOPED_TRACE(payload);
        h.shell->emit_to("overlay", "hud", payload);
        ASSERT_TRUE(spin_until([&] { return !seen.empty() && seen.back() == expected; }))
            << (seen.empty() ? std::string("nothing reported") : seen.back());
    }
}

// ---- X11 views of the windows ----

struct XView {
    Display* dpy = XOpenDisplay(nullptr);
    ~XView() {
        if (dpy) XCloseDisplay(dpy);
    }

    std::vector<std::string> atoms(Window w, const char* property) {
        std::vector<std::string> out;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, w, XInternAtom(dpy, property, False), 0, 64, False, XA_ATOM, &type, &format, &count,
                               &after, &data) == Success && data) {
            auto* list = reinterpret_cast<Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(dpy, list[i]);
                out.emplace_back(name);
                XFree(name);
            }
            XFree(data);
        }
        return out;
    }

    std::vector<long> cardinals(Window w, const char* property) {
        std::vector<long> out;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        Atom name = XInternAtom(dpy, property, False);
        if (XGetWindowProperty(dpy, w, name, 0, 64, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
                Success && data) {
            auto* list = reinterpret_cast<long*>(data);
            out.assign(list, list + count);
            XFree(data);
        }
        return out;
    }

    bool viewable(Window w) {
        XWindowAttributes attrs{};
        return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
    }

    int shape_rectangles(Window w, int kind) {
        int count = -1, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(dpy, w, kind, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }

    // x, y on the root window, width, height.
    std::array<int, 4> geometry(Window w) {
        XWindowAttributes attrs{};
        XGetWindowAttributes(dpy, w, &attrs);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy, w, attrs.root, 0, 0, &x, &y, &child);
        return {x, y, attrs.width, attrs.height};
    }

    void send_close(Window w) { test::request_close(w); }
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

struct ConfiguredWindows : Harness {
    AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    ConfiguredWindows() {
        for (const auto& spec : config.windows) shell->create_window(spec);
    }
};

TEST(ShellWindows, MainStartsHiddenAtItsSizeAndMinimum) {
    SKIP_WITHOUT_DISPLAY();
    ConfiguredWindows h;
    bool page_started = false;
    h.commands.add_sync("platform_name", [&](const common::JsonValue&) {
        page_started = true;
        return std::string("\"windows\"");
    });
    XView x;
    ASSERT_NE(x.dpy, nullptr);
    Window main = h.shell->x11_window("main");
    ASSERT_NE(main, 0u);
    // The page runs in the window; had the window been shown, GTK would have
    // asked for it to be mapped by then.
    ASSERT_TRUE(spin_until([&] { return page_started; }));
    gdk_display_sync(gdk_display_get_default());
    EXPECT_FALSE(h.shell->window_visible("main"));
    EXPECT_FALSE(x.viewable(main));

    show_main_window(*h.shell);
    ASSERT_TRUE(spin_until([&] { return x.viewable(main); }));
    auto [left, top, width, height] = x.geometry(main);
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 820);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.dpy, main, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 940);
    EXPECT_EQ(hints.min_height, 640);
    // Centred on the 1920 x 1080 test screen.
    EXPECT_EQ(left, (1920 - 1180) / 2);
    EXPECT_EQ(top, (1080 - 820) / 2);
}

TEST(ShellWindows, OverlayIsUndecoratedOnTopEverywhereUnfocusableAndClickThrough) {
    SKIP_WITHOUT_DISPLAY();
    ConfiguredWindows h;
    make_overlay_click_through(*h.shell);
    XView x;
    ASSERT_NE(x.dpy, nullptr);
    Window overlay = h.shell->x11_window("overlay");
    ASSERT_NE(overlay, 0u);
    ASSERT_TRUE(spin_until([&] { return x.viewable(overlay); }));

    auto state = x.atoms(overlay, "_NET_WM_STATE");
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_SKIP_PAGER"));
    EXPECT_TRUE(contains(state, "_NET_WM_STATE_STICKY"));
    auto desktop = x.cardinals(overlay, "_NET_WM_DESKTOP");
    ASSERT_EQ(desktop.size(), 1u);
    EXPECT_EQ(static_cast<unsigned long>(desktop[0]) & 0xFFFFFFFFul, 0xFFFFFFFFul);
    // Motif hints: flags, functions, decorations; decorations 0 means no frame.
    auto motif = x.cardinals(overlay, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 2);
    EXPECT_EQ(motif[2], 0);
    XWMHints* wm = XGetWMHints(x.dpy, overlay);
    ASSERT_NE(wm, nullptr);
    EXPECT_TRUE(wm->flags & InputHint);
    EXPECT_FALSE(wm->input);
    XFree(wm);
    XWindowAttributes attrs{};
    XGetWindowAttributes(x.dpy, overlay, &attrs);
    EXPECT_TRUE(attrs.override_redirect);  // no window manager takes it in
    EXPECT_EQ(attrs.depth, 32);  // an alpha channel for the transparent page
    EXPECT_EQ(x.shape_rectangles(overlay, ShapeInput), 0);
    // The test server runs no compositor: the overlay shows nothing rather
    // than an opaque sheet.
    EXPECT_EQ(x.shape_rectangles(overlay, ShapeBounding), 0);
    EXPECT_EQ(x.geometry(overlay), (std::array<int, 4>{0, 0, 800, 600}));

    // Placement in physical pixels, from another thread.
    std::thread([&] { h.shell->set_window_bounds("overlay", 100, 50, 1024, 700); }).join();
    ASSERT_TRUE(spin_until([&] { return x.geometry(overlay) == std::array<int, 4>{100, 50, 1024, 700}; }))
        << x.geometry(overlay)[0] << "," << x.geometry(overlay)[1] << " " << x.geometry(overlay)[2] << "x"
        << x.geometry(overlay)[3];
}

// The test X server has no graphics processor: Mesa draws OpenGL in
// software there, so the main window paints without compositing. The
// transparent overlay composites all the same: only so does it draw right.
TEST(ShellWindows, WithOpenGlDrawnInSoftwareOnlyTheOverlayComposites) {
    SKIP_WITHOUT_DISPLAY();
    Harness h;
    AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    for (const auto& spec : config.windows) h.shell->create_window(spec);
    EXPECT_FALSE(h.shell->composites_pages("main"));
    EXPECT_TRUE(h.shell->composites_pages("overlay"));
}

// A display for which EGL has no driver at all gets no OpenGL from a
// graphics processor either.
[[noreturn]] void ask_without_any_egl_driver() {
    ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/no-vendor.json", 1);
    Display* dpy = XOpenDisplay(nullptr);
    std::_Exit(dpy && platform::gtk::draws_gl_in_software(dpy) ? 0 : 1);
}

TEST(ShellGlDeathTest, ADisplayWithoutAnyEglDriverCountsAsDrawnInSoftware) {
    SKIP_WITHOUT_DISPLAY();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ask_without_any_egl_driver(), testing::ExitedWithCode(0), "");
}

TEST(ShellWindows, ClosingMainHidesItAndClosingTheOverlayIsNotIntercepted) {
    SKIP_WITHOUT_DISPLAY();
    ConfiguredWindows h;
    XView x;
    ASSERT_NE(x.dpy, nullptr);
    Window main = h.shell->x11_window("main");
    show_main_window(*h.shell);
    ASSERT_TRUE(spin_until([&] { return x.viewable(main); }));

    x.send_close(main);
    ASSERT_TRUE(spin_until([&] { return !h.shell->window_visible("main"); }));
    EXPECT_TRUE(h.shell->has_window("main"));
    ASSERT_TRUE(spin_until([&] { return !x.viewable(main); }));

    // The tray brings it back.
    create_main_tray(*h.shell, h.config);
    h.shell->activate_tray_item("open");
    ASSERT_TRUE(spin_until([&] { return x.viewable(main); }));

    Window overlay = h.shell->x11_window("overlay");
    x.send_close(overlay);
    ASSERT_TRUE(spin_until([&] { return !h.shell->has_window("overlay"); }));
}

TEST(ShellWindows, ThePageSeesAFocusEventEachTimeMainIsShownOrActivated) {
    SKIP_WITHOUT_DISPLAY();
    const char* page = R"(<!doctype html><script type="module">
import { invoke } from "/assets/event-RshfDNcB.js";
addEventListener("focus", () => invoke("seen", { event: "focus" }));
addEventListener("blur", () => invoke("seen", { event: "blur" }));
invoke("ready");
</script>)";
    Harness h(std::map<std::string, std::string>{{"/focus.html", page}});
    bool ready = false;
    std::vector<std::string> seen;
    h.commands.add_sync("ready", [&](const common::JsonValue&) {
        ready = true;
        return std::string("null");
    });
    h.commands.add_sync("seen", [&](const common::JsonValue& args) {
        seen.push_back(args.find("event")->as_string());
        return std::string("null");
    });
    AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    platform::WindowSpec spec = config.windows.at(0);  // main, hidden until shown
    spec.page = "/focus.html";
    h.shell->create_window(spec);
    create_main_tray(*h.shell, config);
    ASSERT_TRUE(spin_until([&] { return ready; }));
    EXPECT_TRUE(seen.empty());

    XView x;
    ASSERT_NE(x.dpy, nullptr);
    Window main = h.shell->x11_window("main");
    // The page may hear more than one focus event for one activation; each
    // activation must bring at least one, after the loss of focus before it.
    auto focused_after = [&](std::size_t from) {
        return spin_until([&] { return std::find(seen.begin() + from, seen.end(), "focus") != seen.end(); });
    };

    // Shown from the tray.
    h.shell->activate_tray_item("open");
    ASSERT_TRUE(focused_after(0));

    // Another window takes the focus; the tray brings main back to the front.
    Window other = XCreateSimpleWindow(x.dpy, DefaultRootWindow(x.dpy), 0, 0, 200, 200, 0, 0, 0);
    XMapRaised(x.dpy, other);
    XSync(x.dpy, False);
    ASSERT_TRUE(spin_until([&] { return x.viewable(other); }));
    XSetInputFocus(x.dpy, other, RevertToParent, CurrentTime);
    XSync(x.dpy, False);
    ASSERT_TRUE(spin_until([&] { return !seen.empty() && seen.back() == "blur"; }));
    std::size_t mark = seen.size();
    h.shell->activate_tray_item("open");
    ASSERT_TRUE(focused_after(mark));

    // Closed (hidden), then opened again.
    x.send_close(main);
    ASSERT_TRUE(spin_until([&] { return !x.viewable(main); }));
    spin_until([&] { return seen.back() == "blur"; }, 2s);
    mark = seen.size();
    h.shell->activate_tray_item("open");
    ASSERT_TRUE(focused_after(mark));
    XDestroyWindow(x.dpy, other);
    XSync(x.dpy, False);
}

TEST(ShellWindows, PressingOnADragRegionMovesTheWindowWithThePointer) {
    SKIP_WITHOUT_DISPLAY();
    // The page reports the pointer as it sees it. Its listeners come after the
    // bridge module's (imported first), so when the shell hears of a press,
    // it has already had the bridge's drag message for it.
    const char* page = R"(<!doctype html>
<style>body { margin: 0 } aside { position: fixed; left: 0; top: 0; width: 200px; height: 100%; }
button { position: absolute; left: 20px; top: 300px; width: 120px; height: 40px }</style>
<aside data-drag-region><button type="button">Settings</button></aside>
<script type="module">
import { invoke } from "/assets/event-RshfDNcB.js";
for (const type of ["mousemove", "mousedown", "mouseup"])
  document.addEventListener(type, (e) => invoke("pointer", { seen: `${type} ${e.clientX},${e.clientY}` }));
addEventListener("load", () => invoke("ready"));
</script>)";
    Harness h(std::map<std::string, std::string>{{"/drag.html", page}});
    bool ready = false;
    h.commands.add_sync("ready", [&](const common::JsonValue&) {
        ready = true;
        return std::string("null");
    });
    std::vector<std::string> seen;
    h.commands.add_sync("pointer", [&](const common::JsonValue& args) {
        seen.push_back(args.find("seen")->as_string());
        return std::string("null");
    });
    AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    platform::WindowSpec spec = config.windows.at(0);
    spec.page = "/drag.html";
    h.shell->create_window(spec);
    show_main_window(*h.shell);
    XView x;
    ASSERT_NE(x.dpy, nullptr);
    Window main = h.shell->x11_window("main");
    ASSERT_TRUE(spin_until([&] { return ready && x.viewable(main); }));

    auto saw = [&](const std::string& what) {
        const bool ok = spin_until([&] { return !seen.empty() && seen.back() == what; });
        if (!ok) ADD_FAILURE() << "the page never saw " << what << "; last: " << (seen.empty() ? "nothing" : seen.back());
        return ok;
    };
    auto move_pointer = [&](int root_x, int root_y) {
        XTestFakeMotionEvent(x.dpy, -1, root_x, root_y, CurrentTime);
        XSync(x.dpy, False);
    };
    // Presses at (left, top) of the window and moves the pointer by 120, 60 in
    // ten steps before letting go. It starts once the page sees the pointer
    // where the press will be (the window is mapped at its place and the page
    // laid out at its size), and moves once the page has seen the press.
    auto drag = [&](int left, int top) {
        const auto [wx, wy, ww, wh] = x.geometry(main);
        // By way of another point: a motion to where the pointer already is
        // makes no event.
        move_pointer(wx + left + 1, wy + top + 1);
        move_pointer(wx + left, wy + top);
        if (!saw("mousemove " + std::to_string(left) + "," + std::to_string(top))) return;
        XTestFakeButtonEvent(x.dpy, 1, True, CurrentTime);
        XSync(x.dpy, False);
        if (!saw("mousedown " + std::to_string(left) + "," + std::to_string(top))) return;
        for (int step = 1; step <= 10; ++step) move_pointer(wx + left + 12 * step, wy + top + 6 * step);
        XTestFakeButtonEvent(x.dpy, 1, False, CurrentTime);
        XSync(x.dpy, False);
    };

    const auto start = x.geometry(main);
    drag(60, 100);  // the region itself
    const std::array<int, 4> moved{start[0] + 120, start[1] + 60, start[2], start[3]};
    // The window follows the pointer to the release's position.
    EXPECT_TRUE(spin_until([&] { return x.geometry(main) == moved; }))
        << "moved by " << x.geometry(main)[0] - start[0] << "," << x.geometry(main)[1] - start[1];

    drag(60, 320);  // a button inside the region
    // The page sees the release itself: no move took the pointer.
    saw("mouseup 180,380");
    gdk_display_sync(gdk_display_get_default());
    EXPECT_EQ(x.geometry(main), moved);
}

TEST(ShellTray, MenuHoldsTheThreeItemsAndQuitEndsTheLoopWithZero) {
    SKIP_WITHOUT_DISPLAY();
    ConfiguredWindows h;
    create_main_tray(*h.shell, h.config);
    auto items = h.shell->tray_menu();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, "open");
    EXPECT_EQ(items[0].text, "Settings\xE2\x80\xA6");
    EXPECT_EQ(items[1].id, "updates");
    EXPECT_EQ(items[1].text, "Check for Updates\xE2\x80\xA6");
    EXPECT_EQ(items[2].id, "quit");
    EXPECT_EQ(items[2].text, "Quit");
    EXPECT_THROW(create_main_tray(*h.shell, h.config), platform::ShellError);

    h.shell->post([&] { h.shell->activate_tray_item("quit"); });
    EXPECT_EQ(h.shell->run(), 0);
}

// ---- The tray icon's folder, in a runtime folder that everyone can write ----

namespace fs = std::filesystem;

// What another user can do in such a runtime folder (as on a misconfigured
// login), aimed at a file of ours. Planting as another user needs root.
struct PlantedRuntime {
    test::TempDir dir;
    fs::path runtime = dir.path() / "runtime";
    fs::path mine = dir.path() / "mine" / "history.json";
    std::string previous_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";

    PlantedRuntime() {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms(01777));
        common::write_file_atomic(mine, "precious", 0600);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    ~PlantedRuntime() {
        if (previous_runtime.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", previous_runtime.c_str(), 1);
    }
    // `<app>/icons/quillora-tray.png` leading to our file, all of it owned by
    // "nobody" (65534).
    void another_users_folder(const fs::path& app) const {
        fs::create_directories(app / "icons");
        fs::create_symlink(mine, app / "icons" / "quillora-tray.png");
        for (const fs::path& p : {app, app / "icons", app / "icons" / "quillora-tray.png"})
            EXPECT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
    }
    bool mine_untouched() const {
        return !fs::is_symlink(mine) && common::read_file(mine) == "precious" && test::file_mode(mine) == 0600u &&
               !fs::exists(mine.parent_path() / "quillora-tray.png");
    }
};

TEST(ShellTray, AnIconFolderOthersCouldChangeIsNeverWrittenAndTheTrayStillComes) {
    SKIP_WITHOUT_DISPLAY();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
    const AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    const struct {
        const char* what;
        std::function<void(const PlantedRuntime&, const fs::path& app)> plant;
        std::string refused;  // the refused folder below the app's ("": the app's own)
        std::string why;      // empty: nothing refused
    } cases[] = {
        {"another user's folder with a link to our file",
         [](const PlantedRuntime& r, const fs::path& app) { r.another_users_folder(app); }, "",
         "it belongs to another user"},
        {"icons/ a link to the folder of our file",
         [](const PlantedRuntime& r, const fs::path& app) {
             fs::create_directory(app);
             fs::create_directory_symlink(r.mine.parent_path(), app / "icons");
         },
         "icons", "not a folder"},
        {"our own folders, the icon's name a link to our file",
         [](const PlantedRuntime& r, const fs::path& app) {
             fs::create_directories(app / "icons");
             fs::create_symlink(r.mine, app / "icons" / "quillora-tray.png");
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlantedRuntime planted;
        const fs::path app = planted.runtime / "com.marrowfen.app.test";
        c.plant(planted, app);
        Harness h;
        testing::internal::CaptureStderr();
        ASSERT_NO_THROW(create_main_tray(*h.shell, config));
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(h.shell->tray_menu().size(), 3u);
        EXPECT_TRUE(planted.mine_untouched());
        const fs::path icon = app / "icons" / "quillora-tray.png";
        if (c.why.empty()) {
            EXPECT_EQ(log.find("could not store the tray icon"), std::string::npos) << log;
            EXPECT_FALSE(fs::is_symlink(icon));
            EXPECT_TRUE(common::read_file(icon) == config.default_window_icon) << "not the logo";
        } else {
            const fs::path refused = c.refused.empty() ? app : app / c.refused;
            EXPECT_NE(log.find("[shell] could not store the tray icon: cannot use the folder " + refused.string() +
                               ": " + c.why + "\n"),
                      std::string::npos)
                << log;
        }
    }
}

// ---- The whole frame: run() with its setup hook, in a child process ----

[[noreturn]] void run_and_quit_while_busy() {
    static char program[] = "quillora";
    static char* argv[] = {program, nullptr};
    run(1, argv, [](App& app) {
        create_main_tray(app.shell, app.config);
        make_overlay_click_through(app.shell);
        show_main_window(app.shell);
        app.release_model = [] { std::cerr << "model released at exit" << std::endl; };
        // A thread that never ends, as the keyboard hook and controller never do.
        static std::atomic<bool> forever{true};
        static std::thread busy([] {
            while (forever.load()) std::this_thread::yield();
        });
        auto* shell = dynamic_cast<platform::gtk::GtkShell*>(&app.shell);
        app.shell.post([shell] { shell->activate_tray_item("quit"); });
    });
}

TEST(ShellRunDeathTest, QuitEndsTheProcessWithZeroWhileOtherThreadsRun) {
    SKIP_WITHOUT_DISPLAY();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_and_quit_while_busy(), testing::ExitedWithCode(0), "model released at exit");
}

// A start whose runtime folder holds another user's folder for us: the lock
// and the tray icon both refuse it and say so, and the program runs on until
// Quit.
[[noreturn]] void start_beside_another_users_folder() {
    static PlantedRuntime planted;
    planted.another_users_folder(planted.runtime / "com.marrowfen.app");
    static char program[] = "quillora";
    static char* argv[] = {program, nullptr};
    run(
        1, argv,
        [](App& app) {
            create_main_tray(app.shell, app.config);
            const bool untouched = planted.mine_untouched();
            // The process ends without destructors.
            std::error_code ignored;
            fs::remove_all(planted.dir.path(), ignored);
            if (!untouched) {
                std::cerr << "our file was changed" << std::endl;
                std::_Exit(3);
            }
            auto* shell = dynamic_cast<platform::gtk::GtkShell*>(&app.shell);
            app.shell.post([shell] { shell->activate_tray_item("quit"); });
        },
        [](const AppConfig& config) { return std::make_unique<platform::posix::InstanceLock>(config.identifier); });
}

TEST(ShellRunDeathTest, AnotherUsersRuntimeFolderLeavesTheProgramRunning) {
    SKIP_WITHOUT_DISPLAY();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_beside_another_users_folder(), testing::ExitedWithCode(0),
                "\\[app\\] could not check for another running copy: cannot use the folder "
                "[^ ]*/com.marrowfen.app: it belongs to another user\n"
                ".*"
                "\\[shell\\] could not store the tray icon: cannot use the folder "
                "[^ ]*/com.marrowfen.app: it belongs to another user\n");
}

TEST(ShellRunDeathTest, ASetupFailureEndsStartUpWithItsText) {
    SKIP_WITHOUT_DISPLAY();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static char program[] = "quillora";
    static char* argv[] = {program, nullptr};
    EXPECT_EXIT(run(1, argv, [](App&) { throw platform::ShellError("could not create the tray icon"); }),
                testing::ExitedWithCode(101), "Failed to setup app: could not create the tray icon");
}

}  // namespace
}  // namespace quillora::app
