// The Dictation page in the real shell: a click on an entry's Copy button puts
// the transcript on the X clipboard, where another application reads it, and
// where it is back after each dictation into another application. And the
// hand-over of the main window's copies to the clipboard thread: it never
// holds the loop up, loses no copy, and no restore overwrites a newer copy.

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
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
        std::map<std::string, std::string> answers = test::onboarded_start_answers();
        answers["platform_name"] = R"("windows")";
        answers["get_history"] = history_json();
        answers["app_info"] = R"({"version":"0.2.4","data_dir":"/tmp"})";
        answers["auth_status"] = R"({"configured":true,"user":{"id":"u1","email":"ada@example.com","name":"Ada",)"
                                 R"("avatar_url":"","created_at":"2025-11-02T10:00:00Z"}})";
        h.answer_with(answers);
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

// ---- The main window's copies and the clipboard thread ----

// A copy in the main window as its web view makes one: GTK's clipboard takes
// the text and GTK's own window owns CLIPBOARD. Done here directly, a copy
// lands exactly where the test wants it among the reads, which a click could
// not place. Loop thread; returns once the server has made GTK the owner.
void main_window_copies(const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
    gdk_display_sync(gdk_display_get_default());
}

// Time a thread has spent waiting for a processor, from the scheduler's
// statistics for it; 0 when they cannot be read.
std::chrono::nanoseconds run_queue_wait(const std::string& schedstat) {
    std::ifstream in(schedstat);
    long long on_cpu = 0, waiting = 0;
    if (!(in >> on_cpu >> waiting)) return {};
    return std::chrono::nanoseconds(waiting);
}

// A timer on the loop, due every 5 ms, that notes the longest gap between
// two of its runs. On a loaded machine the loop is held back through no fault
// of ours: its thread waits for a processor, or the X server does while the
// loop waits for its answer. The scheduler counts both waits, and they are
// taken off each gap; what remains is the loop's own work and its waits on
// anything else. A wait on the clipboard thread stays in it whole, and lasts
// until the read limit (500 ms) ends the read that holds that thread up. The
// server's waits come off even where the loop was not waiting for the
// server: lenient by no more than the server itself was held back.
class LoopStallTimer {
public:
    LoopStallTimer() {
        loop_stat_ = "/proc/self/task/" + std::to_string(gettid()) + "/schedstat";
        ucred server{};
        socklen_t size = sizeof server;
        const int fd = ConnectionNumber(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &size) == 0 && server.pid > 0)
            server_stat_ = "/proc/" + std::to_string(server.pid) + "/schedstat";
        mark();
        source_ = g_timeout_add_full(G_PRIORITY_HIGH, 5, &LoopStallTimer::tick, this, nullptr);
    }
    ~LoopStallTimer() {
        if (source_) g_source_remove(source_);
    }
    // Counts the time since the last run too: a stall at the very end would
    // otherwise end unseen.
    void stop() {
        tick(this);
        g_source_remove(source_);
        source_ = 0;
    }
    LoopStallTimer(const LoopStallTimer&) = delete;
    LoopStallTimer& operator=(const LoopStallTimer&) = delete;

    std::chrono::milliseconds longest_gap{0};    // as the clock saw it
    std::chrono::milliseconds longest_stall{0};  // less the waits for a processor

private:
    static gboolean tick(gpointer data) {
        auto* self = static_cast<LoopStallTimer*>(data);
        const auto then = self->last_;
        const auto waited = self->waited_;
        self->mark();
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(self->last_ - then);
        const auto stall = std::chrono::duration_cast<std::chrono::milliseconds>(
            (self->last_ - then) - (self->waited_ - waited));
        self->longest_gap = std::max(self->longest_gap, gap);
        self->longest_stall = std::max(self->longest_stall, stall);
        return G_SOURCE_CONTINUE;
    }
    void mark() {
        last_ = std::chrono::steady_clock::now();
        waited_ = run_queue_wait(loop_stat_);
        if (!server_stat_.empty()) waited_ += run_queue_wait(server_stat_);
    }

    std::string loop_stat_, server_stat_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::nanoseconds waited_{};
    guint source_ = 0;
};

// The main window copies "page copy N" for N = 1..200 while the clipboard is
// read as a paste reads it to keep the user's content: by one thread back to
// back all along, and by the thread that drives the copies, at once after
// each. Half the copies are made before that read (which then reaches GTK's
// window before the loop has handed the copy over), half while it runs. Each
// round ends once the copy is read back and the clipboard thread holds it.
TEST(HomeDesktop, MainWindowCopiesDuringReadsLoseNothingAndNeverStallTheLoop) {
    SKIP_WITHOUT_DISPLAY();
    Harness h;
    auto clipboard = std::make_shared<platform::x11::X11Clipboard>();
    h.shell->hand_copies_to(clipboard);

    constexpr int rounds = 200;
    const auto copy_text = [](int n) { return "page copy " + std::to_string(n); };
    std::atomic<int> copies_started{0}, copies_made{0}, reads{0};
    std::atomic<bool> copying{true}, abandon{false};
    std::mutex faults_lock;
    std::vector<std::string> faults;
    const auto fault = [&](std::string what) {
        std::lock_guard lock(faults_lock);
        faults.push_back(std::move(what));
    };
    const auto no_fault = [&] {
        std::lock_guard lock(faults_lock);
        return faults.empty();
    };

    const auto copy_on_loop = [&](int n) {
        copies_started = n;
        main_window_copies(copy_text(n));
        copies_made = n;
    };
    // Runs `task` on the loop and waits for its answer.
    const auto on_loop = [&](std::function<bool()> task) -> std::optional<bool> {
        auto answer = std::make_shared<std::promise<bool>>();
        auto got = answer->get_future();
        h.shell->post([task, answer] { answer->set_value(task()); });
        if (got.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return got.get();
    };
    // One read. A failure is a fault, and so is any text but the copy made
    // before the read began or one begun before it ended.
    const auto read = [&]() -> std::string {
        ++reads;
        const int before = copies_made;
        std::string got;
        try {
            got = clipboard->read_text();
        } catch (const std::exception& e) {
            fault("a read failed: " + std::string(e.what()));
            return got;
        }
        const int after = copies_started;
        bool expected = false;
        for (int n = before; n <= after; ++n) expected = expected || got == copy_text(n);
        if (!expected)
            fault("read \"" + got + "\" between copies " + std::to_string(before) + " and " + std::to_string(after));
        return got;
    };

    clipboard->set_text(copy_text(0));
    LoopStallTimer timer;
    std::thread reader([&] {
        while (copying && !abandon) read();
    });
    std::thread driver([&] {
        for (int n = 1; n <= rounds && no_fault() && !abandon; ++n) {
            if (n % 2) {
                if (!on_loop([&, n] { return copy_on_loop(n), true; })) fault("the loop never copied");
                if (read() != copy_text(n)) fault("the read after copy " + std::to_string(n) + " missed it");
            } else {
                h.shell->post([&, n] { copy_on_loop(n); });
                read();
            }
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (no_fault() && !abandon) {
                if (read() == copy_text(n) && on_loop([] { return !shell_owns_clipboard(); }).value_or(false)) break;
                if (std::chrono::steady_clock::now() > deadline) {
                    fault("copy " + std::to_string(n) + " was never handed over");
                    break;
                }
            }
        }
        copying = false;
    });

    const auto start = std::chrono::steady_clock::now();
    const bool finished = spin_until([&] { return !copying; }, 120s);
    const auto took = std::chrono::steady_clock::now() - start;
    timer.stop();
    const auto longest_gap = timer.longest_gap, longest_stall = timer.longest_stall;
    abandon = true;
    spin_until([&] { return !copying; }, 30s);
    driver.join();
    reader.join();

    ASSERT_TRUE(finished) << "the rounds did not end";
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(copies_made, rounds);
    // The last copy is with the clipboard thread, and others get it.
    EXPECT_FALSE(shell_owns_clipboard());
    const auto last = clipboard_as_another_application_sees_it();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->data, copy_text(rounds));
    EXPECT_LE(longest_stall.count(), 100) << "longest gap of the loop's timer " << longest_gap.count() << " ms";
    std::cout << "[ stall    ] " << reads << " reads in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms; the loop's timer: longest gap " << longest_gap.count() << " ms, " << longest_stall.count()
              << " ms without the waits for a processor\n";
}

// A dictation into another application, and a copy 100 ms after its paste
// (the restore, with its real 400 ms wait, starts no earlier than the copy):
// whoever made it, the copy stays; with no copy, the user's copy from before
// the paste comes back.
TEST(HomeDesktop, ACopyAfterADictationSurvivesTheRestore) {
    SKIP_WITHOUT_DISPLAY();
    Harness h;
    auto clipboard = std::make_shared<platform::x11::X11Clipboard>();
    h.shell->hand_copies_to(clipboard);
    enum class After { nobody, another_application, main_window };
    struct Case {
        const char* what;
        After after;
        const char* expected;
    };
    const Case cases[] = {
        {"nobody copies after the paste", After::nobody, "the editor's own text"},
        {"another application copies after the paste", After::another_application, "copied in another application"},
        {"the main window copies after the paste", After::main_window, "copied in the main window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestEditor editor;  // the user copied here before the dictation
        editor.own_clipboard(test::TestEditor::Offer::utf8_text, "the editor's own text");
        editor.focus();
        test::TestEditor other;

        std::atomic<bool> copied{false};
        std::promise<void> restored;
        auto restore_done = restored.get_future();
        std::thread restore_thread;
        clipboard::Paster paster(
            clipboard, std::make_shared<platform::x11::X11KeySender>(),
            {[&](std::chrono::milliseconds d) {
                 std::this_thread::sleep_for(d);
                 const auto deadline = std::chrono::steady_clock::now() + 10s;
                 while (d == clipboard::restore_delay && !copied && std::chrono::steady_clock::now() < deadline)
                     std::this_thread::sleep_for(5ms);
             },
             [&](std::function<void()> job) {
                 restore_thread = std::thread([job = std::move(job), &restored] {
                     job();
                     restored.set_value();
                 });
             }});

        auto paste = std::async(std::launch::async, [&] { paster.paste_text("dictated words"); });
        ASSERT_TRUE(spin_until([&] { return paste.wait_for(0ms) == std::future_status::ready; }, 10s));
        paste.get();
        const auto pasted_at = std::chrono::steady_clock::now();
        spin_until([&] { return std::chrono::steady_clock::now() >= pasted_at + 100ms; });
        if (c.after == After::another_application)
            other.own_clipboard(test::TestEditor::Offer::utf8_text, "copied in another application");
        if (c.after == After::main_window) main_window_copies("copied in the main window");
        copied = true;
        EXPECT_EQ(editor.wait_pasted(10s).value_or(""), "dictated words");

        const bool restore_ran =
            spin_until([&] { return restore_done.wait_for(0ms) == std::future_status::ready; }, 10s);
        if (restore_thread.joinable()) restore_thread.join();
        ASSERT_TRUE(restore_ran);
        const auto now = clipboard_as_another_application_sees_it();
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->data, c.expected);
    }
}

// How many handlers GTK's clipboard has for its owner-change signal.
std::size_t owner_change_handlers() {
    GtkClipboard* gtk_clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    const guint signal = g_signal_lookup("owner-change", GTK_TYPE_CLIPBOARD);
    const auto match = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
    std::vector<gulong> found;
    while (gulong id = g_signal_handler_find(gtk_clipboard, match, signal, 0, nullptr, nullptr, nullptr)) {
        g_signal_handler_block(gtk_clipboard, id);
        found.push_back(id);
    }
    for (gulong id : found) g_signal_handler_unblock(gtk_clipboard, id);
    return found.size();
}

// GTK's clipboard outlives every shell: the shell's handler on it is
// connected once, while there is a holder, and gone with the shell.
TEST(HomeDesktop, TheCopyHandlerIsConnectedOnceAndLeavesWithTheShell) {
    SKIP_WITHOUT_DISPLAY();
    auto clipboard = std::make_shared<platform::x11::X11Clipboard>();
    std::size_t base = 0;
    {
        Harness h;
        base = owner_change_handlers();
        h.shell->hand_copies_to(clipboard);
        h.shell->hand_copies_to(clipboard);
        EXPECT_EQ(owner_change_handlers(), base + 1);
        h.shell->hand_copies_to(nullptr);
        EXPECT_EQ(owner_change_handlers(), base);
        h.shell->hand_copies_to(nullptr);
        h.shell->hand_copies_to(clipboard);
        EXPECT_EQ(owner_change_handlers(), base + 1);
    }
    EXPECT_EQ(owner_change_handlers(), base);
    {
        Harness h;
        h.shell->hand_copies_to(nullptr);
    }
    EXPECT_EQ(owner_change_handlers(), base);
    // A copy now reaches no shell.
    main_window_copies("after the shells");
    spin_until([] { return false; }, 100ms);
}

}  // namespace
}  // namespace quillora::app
