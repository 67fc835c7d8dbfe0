// The Dictation page in the real shell: a click on an entry's Copy button puts
// the transcript on the X clipboard, where another application reads it, and
// where it is back after each dictation into another application.

#include "app/app_config.h"
#include "app/assets.h"
#include "app/shell_handlers.h"
#include "clipboard/paste.h"
#include "common/json.h"
#include "platform/linux/shell/gtk_shell.h"
#include "platform/linux/x11/x11_clipboard.h"
#include "platform/linux/x11/x11_key_sender.h"
#include "support/shell/shell_harness.h"
#include "support/x11/x11_test_client.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;
using test::Harness;
using test::spin_until;

// Non-ASCII, a line break and markup: the clipboard must carry the text as it is.
constexpr const char* kTranscript = "Gr\u00fc\u00dfe \u2013 <b>bold</b>\nsecond line";

// Reports appended to the stored main script: where the first Copy button is
// once the list is drawn, every pointer move (to learn where the page sits on
// the screen), and each toast.
constexpr const char* kReporter = R"(
import { invoke as report } from "./event-RshfDNcB.js";
const waitForCopy = () => {
  const button = document.querySelector("#history-groups [data-copy-at]");
  if (!button) return setTimeout(waitForCopy, 50);
  const r = button.getBoundingClientRect();
  report("copy_button", { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) });
};
waitForCopy();
addEventListener("mousemove", (e) => report("pointer", { x: e.clientX, y: e.clientY }));
const toast = document.getElementById("toast");
new MutationObserver(() => { if (!toast.hidden) report("toast", { text: toast.textContent }); })
  .observe(toast, { attributes: true, childList: true });
)";

std::string history_json() {
    return R"([{"at":1767641220000,"words":4,"audio_secs":2.5,"latency_ms":310,"app":"Notes","provider":"local",)"
           R"("polished":false,"dictionary_fixes":0,"text":)" +
           common::quote_json(kTranscript) + "}]";
}

struct XInput {
    Display* dpy = XOpenDisplay(nullptr);
    ~XInput() {
        if (dpy) XCloseDisplay(dpy);
    }
    void move(int x, int y) {
        XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
        XSync(dpy, False);
    }
    void click() {
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XSync(dpy, False);
        spin_until([] { return false; }, 50ms);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        XSync(dpy, False);
    }
    bool viewable(Window w) {
        XWindowAttributes attrs{};
        return XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable;
    }
    // Where the pointer is on the screen.
    std::pair<int, int> pointer() {
        Window root, child;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask);
        return {x, y};
    }
    std::pair<int, int> origin(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        return {x, y};
    }
};

struct Point {
    long x = 0;
    long y = 0;
};

Point point_of(const common::JsonValue& args) {
    return {std::lround(args.find("x")->as_double()), std::lround(args.find("y")->as_double())};
}

// The main window on the Dictation page with one entry, its Copy button
// found on the screen.
struct HomePage {
    Harness h;
    AppConfig config = build_context(EmbeddedAssets::compiled(), {"0.2.4", "", ""});
    std::optional<Point> button, pointer;
    std::vector<std::string> toasts;
    XInput x;
    Point copy_at;  // on the screen

    HomePage() : h(main_script_with_reporter()) {}

    static std::map<std::string, std::string> main_script_with_reporter() {
        return {{"/assets/main-BEjdeCTh.js", *EmbeddedAssets::compiled().body("/assets/main-BEjdeCTh.js") + kReporter}};
    }

    void open() {
        // The start commands of a signed-in user with one dictation.
        const std::map<std::string, std::string> answers = {
            {"platform_name", R"("windows")"},
            {"get_settings",
             R"({"stt_provider":"local","stt_language":"","local_model":"base","hotkey":"fn","max_recording_mins":20,)"
             R"("dictionary":[],"replacements":[],"save_history":true,"user_name":"","onboarded":true})"},
            {"local_models",
             R"([{"id":"base","name":"Quillora Lite","description":"","size_mb":142,"downloaded":true,"min_ram_gb":4}])"},
            {"machine_info", R"({"ram_gb":16})"},
            {"get_history", history_json()},
            {"cloud_usage", "null"},
            {"get_permissions", R"({"accessibility":true,"input_monitoring":true,"microphone":true})"},
            {"get_launch_at_login", "false"},
            {"app_info", R"({"version":"0.2.4","data_dir":"/tmp"})"},
            {"auth_status", R"({"configured":true,"user":{"id":"u1","email":"ada@example.com","name":"Ada",)"
                            R"("avatar_url":"","created_at":"2025-11-02T10:00:00Z"}})"},
        };
        for (const auto& [name, answer] : answers) {
            h.commands.add_sync(name, [answer](const common::JsonValue&) { return answer; });
        }
        h.commands.add_sync("copy_button", [this](const common::JsonValue& args) {
            button = point_of(args);
            return std::string("null");
        });
        h.commands.add_sync("pointer", [this](const common::JsonValue& args) {
            pointer = point_of(args);
            return std::string("null");
        });
        h.commands.add_sync("toast", [this](const common::JsonValue& args) {
            toasts.push_back(args.find("text")->as_string());
            return std::string("null");
        });

        h.shell->create_window(config.windows.at(0));
        show_main_window(*h.shell);
        ASSERT_TRUE(spin_until([&] { return button.has_value(); }, 60s)) << "the Dictation page never drew its entry";

        // Where the page's (0, 0) is on the screen: move the pointer into the
        // window and compare with the position the page saw.
        ASSERT_NE(x.dpy, nullptr);
        const Window main = h.shell->x11_window("main");
        ASSERT_TRUE(spin_until([&] { return x.viewable(main); }));
        auto [left, top] = x.origin(main);
        // A motion to where the pointer already is makes no event.
        const int probe_x = left + (x.pointer() == std::pair{left + 400, top + 300} ? 401 : 400);
        x.move(probe_x, top + 300);
        ASSERT_TRUE(spin_until([&] { return pointer.has_value(); })) << "the page saw no pointer move";
        copy_at = {probe_x - pointer->x + button->x, top + 300 - pointer->y + button->y};
    }

    // Clicks Copy and waits for its toast.
    void copy() {
        const std::size_t shown = toasts.size();
        x.move(static_cast<int>(copy_at.x), static_cast<int>(copy_at.y));
        // The click comes once the page has seen the pointer over the button.
        ASSERT_TRUE(spin_until([&] { return pointer->x == button->x && pointer->y == button->y; }))
            << "the page saw the pointer last at " << pointer->x << "," << pointer->y;
        x.click();
        ASSERT_TRUE(spin_until([&] { return toasts.size() > shown; })) << "no toast after the click";
        EXPECT_EQ(toasts.back(), "Copied");
    }
};

// What another application gets for the clipboard. Whoever owns it may answer
// on this thread's main loop, so the request goes out from another thread
// while the loop runs.
std::optional<test::SelectionAnswer> clipboard_as_another_application_sees_it() {
    auto answer = std::async(std::launch::async, [] { return test::request_clipboard("UTF8_STRING"); });
    spin_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 5s);
    return answer.get();
}

TEST(HomeDesktop, CopyPutsTheTranscriptOnTheXClipboard) {
    SKIP_WITHOUT_DISPLAY();
    HomePage home;
    ASSERT_NO_FATAL_FAILURE(home.open());
    ASSERT_NO_FATAL_FAILURE(home.copy());
    std::optional<test::SelectionAnswer> got = clipboard_as_another_application_sees_it();
    ASSERT_TRUE(got.has_value()) << "nobody answered for the clipboard";
    EXPECT_EQ(got->type, "UTF8_STRING");
    EXPECT_EQ(got->data, kTranscript);
}

// Whether a window of this process's shell owns the clipboard, that is,
// whether GTK would have to answer every request for it from the loop.
bool shell_owns_clipboard() {
    GdkWindow* owner = gdk_selection_owner_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
    gpointer widget = nullptr;
    if (owner) gdk_window_get_user_data(owner, &widget);
    return widget != nullptr;
}

// The shell hands what its pages copy to the program's clipboard thread, so
// the dictation reads it back for the restore even while the main loop does
// not answer at all.
TEST(HomeDesktop, TextCopiedHereComesBackAfterEachDictationIntoAnotherWindow) {
    SKIP_WITHOUT_DISPLAY();
    HomePage home;
    auto clipboard = std::make_shared<platform::x11::X11Clipboard>();
    home.h.shell->hand_copies_to(clipboard);
    ASSERT_NO_FATAL_FAILURE(home.open());
    clipboard::Paster paster(clipboard, std::make_shared<platform::x11::X11KeySender>());

    int restored = 0;
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::TestEditor editor;  // another application, which had copied before
        editor.own_clipboard(test::TestEditor::Offer::utf8_text, "the editor's own text");
        ASSERT_NO_FATAL_FAILURE(home.copy());
        ASSERT_TRUE(spin_until([&] {
            const auto now = clipboard_as_another_application_sees_it();
            return !shell_owns_clipboard() && now && now->data == kTranscript;
        })) << "the copied text stayed with the shell";
        editor.focus();

        // The dictation: the loop stays stalled until the paste is done.
        const std::string dictated = "dictation number " + std::to_string(round);
        auto paste = std::async(std::launch::async, [&] { paster.paste_text(dictated); });
        ASSERT_EQ(paste.wait_for(10s), std::future_status::ready);
        paste.get();
        EXPECT_EQ(editor.wait_pasted(10s).value_or(""), dictated);

        // The restore comes 400 ms after the paste.
        std::optional<test::SelectionAnswer> now;
        spin_until(
            [&] {
                now = clipboard_as_another_application_sees_it();
                return now && now->data == kTranscript;
            },
            10s);
        if (now && now->data == kTranscript) ++restored;
    }
    EXPECT_EQ(restored, 10);
}

}  // namespace
}  // namespace quillora::app
