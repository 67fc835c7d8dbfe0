// What the main window costs while it shows something and nobody touches it:
// for each screen that moves or that a user keeps open, the real program on
// a desktop of its own without a graphics processor (Xvfb, openbox and
// xcompmgr), brought to the screen, left to settle, then the CPU seconds of
// its whole process tree (its web and network processes are in its process
// group) over 30 s. Beside it, on a second desktop over the same 30 s, the
// reference: a bare WebKitGTK window of the main window's size with seven
// wave bars and a blinking caret on a gradient, drawn in the same rendering
// mode as the program's windows. Last, the same for the overlay while a
// dictation shows (listening with its meter, thinking) and hidden.
//
// Run it under tests/support/with-services, which gives the programs the
// session bus and PulseAudio they expect:
//   tests/support/with-services build/bench/shell/main_window_idle_bench
//       [seconds, default 30] [settle, default 10] [screen…]
// (a screen argument keeps the screens whose name holds it). One line per
// screen as it is measured; the last line is
// `main window idle: worst <screen> N % of one core (reference M %)`.

#include "app/startup.h"
#include "build_config.h"
#include "common/log.h"
#include "history/history.h"
#include "local_stt/model_repo_server.h"
#include "platform/linux/shell/software_gl.h"
#include "settings/settings.h"
#include "shell/desktop.h"
#include "support/program/program_run.h"
#include "support/test_support.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::test::ProgramRun;

constexpr int kWindowWidth = 1180;  // the main window's size
constexpr int kWindowHeight = 820;
constexpr std::uint64_t kModelBytes = 142'000'000;  // the base model
constexpr std::uint64_t kDripBytesPerSecond = 1 << 20;

// ---- The screens ----

enum class Overlay { untouched, listening, thinking };

// One screen and what the program's data folder holds for it. Of the setup's
// steps only the welcome step and the model step (its slogans, while the
// model downloads) move by themselves; the keycap moves only under a key.
struct Scene {
    const char* name;
    bool onboarded = true;
    bool model = true;       // the base model's file is there
    int history = 0;         // dictations in the history
    bool backend = false;    // a build with an account backend (nobody signed in)
    bool autostart = false;  // started at login: the main window stays hidden
    Overlay overlay = Overlay::untouched;
    const char* show = "";  // script that brings the main window to the screen
};

// Steps of the script, in the page: `shown(selector)` tells a laid-out
// element, `until(what, check)` waits for a condition, `click(selector)`.
const Scene kScenes[] = {
    {.name = "welcome step",
     .onboarded = false,
     .model = false,
     .show = R"(await until("the welcome step", () => shown('.onb-step.active[data-step="welcome"]'));)"},
    {.name = "setup, model downloading", .onboarded = false, .model = false, .show = R"(
        await until("the welcome step", () => shown('.onb-step.active[data-step="welcome"]'));
        click('[data-step="welcome"] [data-next]');
        await until("the step after it", () => shown('.onb-step.active[data-step="permissions"]') ||
                                               shown('.onb-step.active[data-step="model"]'));
        if (shown('.onb-step.active[data-step="permissions"]')) click('[data-step="permissions"] [data-next]');
        await until("the model step's Download", () => shown("#onb-model-download"));
        click("#onb-model-download");
        await until("the slogans", () => shown("#onb-flow"));)"},
    {.name = "Dictation, empty history",
     .show = R"(await until("the Dictation page", () => shown("#page-home.active"));)"},
    {.name = "Dictation, 5,000 entries",
     .history = 5000,
     .show = R"(await until("the Dictation page", () => shown("#page-home.active"));)"},
    {.name = "Insights, 5,000 entries", .history = 5000, .show = R"(
        await until("the Dictation page", () => shown("#page-home.active"));
        click('.nav-item[data-page="insights"]');
        await until("Insights", () => shown("#page-insights.active"));)"},
    {.name = "Models, downloading", .model = false, .show = R"(
        await until("the Models page", () => shown("#page-models.active"));
        click('[data-download="base"]');
        await until("the download's progress", () => shown('progress[data-progress="base"]'));)"},
    {.name = "Settings", .show = R"(
        await until("the Dictation page", () => shown("#page-home.active"));
        click('.nav-item[data-page="settings"]');
        await until("Settings", () => shown("#page-settings.active"));)"},
    {.name = "sign-in panel",
     .backend = true,
     .show = R"(await until("the sign-in step", () => shown('.onb-step.active[data-step="signin"]'));)"},
    {.name = "overlay hidden, in the tray", .autostart = true},
    {.name = "overlay listening, with its meter", .autostart = true, .overlay = Overlay::listening},
    {.name = "overlay thinking", .autostart = true, .overlay = Overlay::thinking},
};

bool in_main_window(const Scene& s) { return !s.autostart; }

// ---- The program, brought to one screen ----

// The page module added to the main window's page: it brings the window to
// the screen the way a user would, by clicks, then says so through the
// bridge (answered by the wrapper below, not by the program).
std::string screen_script(const Scene& s) {
    return std::string(R"(import { invoke } from "/assets/event-RshfDNcB.js";
const $ = (selector) => document.querySelector(selector);
const shown = (selector) => { const el = $(selector); return el !== null && el.getClientRects().length > 0; };
const click = (selector) => $(selector).click();
async function until(what, check) {
  for (const end = Date.now() + 120000; !check(); await new Promise((r) => setTimeout(r, 100)))
    if (Date.now() > end) throw new Error(`${what} never came`);
}
try {
  await until("the first view", () => !$("#app").hidden || !$("#onboarding").hidden);
)") + s.show +
           R"(
  await invoke("bench_shown");
} catch (e) {
  await invoke("bench_failed", { error: String(e) });
}
)";
}

// Sends what the dictation engine sends the overlay during a dictation: its
// placement, the state (again each second: the page's load is not signalled,
// and the same state again changes nothing) and, while listening, a level
// every 50 ms.
void drive_overlay(quillora::platform::Shell* shell, Overlay overlay) {
    std::thread([shell, overlay] {
        shell->set_window_bounds("overlay", 0, 0, 1920, 1080);
        const char* hud = overlay == Overlay::listening ? R"({"state":"listening","message":""})"
                                                        : R"({"state":"thinking","message":""})";
        for (unsigned tick = 0;; ++tick) {
            if (tick % 20 == 0) shell->emit_to("overlay", "hud", hud);
            if (overlay == Overlay::listening) {
                // Speech-like: syllables of about 200 ms.
                const double level = 0.08 + 0.4 * std::fabs(std::sin(tick * 0.8)) * (tick % 7 < 5 ? 1.0 : 0.2);
                shell->emit_to("overlay", "level", std::to_string(level));
            }
            std::this_thread::sleep_for(50ms);
        }
    }).detach();
}

[[noreturn]] void run_program(int argc, char** argv, const Scene& screen, const std::string& model_repo,
                              const std::string& backend) {
    namespace build = quillora::build;
    auto make_shell =
        [&screen](quillora::platform::ShellOptions options) -> std::unique_ptr<quillora::platform::Shell> {
        auto assets = options.assets;
        options.assets = [assets, script = screen_script(screen)](
                             std::string_view path) -> std::optional<quillora::platform::PageAsset> {
            if (path == "/bench-screen.js")
                return quillora::platform::PageAsset{script, "text/javascript; charset=utf-8"};
            auto asset = assets(path);
            if (asset && path == "/index.html") {
                const auto end = asset->body.rfind("</body>");
                if (end != std::string::npos)
                    asset->body.insert(end, "<script type=\"module\" src=\"/bench-screen.js\"></script>\n");
            }
            return asset;
        };
        auto dispatch = options.handlers.on_page_message;
        options.handlers.on_page_message = [dispatch](std::string_view window, std::string message,
                                                      quillora::platform::MessageReply reply) {
            if (message.find(R"("cmd":"bench_shown")") != std::string::npos) {
                quillora::common::log_line("bench", "shown");
                reply(R"({"value":null})");
            } else if (message.find(R"("cmd":"bench_failed")") != std::string::npos) {
                quillora::common::log_line("bench", "failed: " + message);
                reply(R"({"value":null})");
            } else {
                dispatch(window, std::move(message), std::move(reply));
            }
        };
        auto shell = quillora::platform::make_desktop_shell(std::move(options));
        if (screen.overlay != Overlay::untouched) drive_overlay(shell.get(), screen.overlay);
        return shell;
    };
    quillora::app::run_program(argc, argv,
                               {build::version, backend, backend.empty() ? "" : "bench-key", build::update_endpoint,
                                build::update_pubkey, model_repo},
                               make_shell);
}

// ---- The reference window ----

// Seven wave bars and a caret on a gradient: the moving parts of the welcome
// step alone, written the plain way (the bars' height animated).
constexpr const char* kReferencePage = R"(<!doctype html>
<meta charset="utf-8">
<style>
  html, body { height: 100%; margin: 0; }
  body { display: grid; place-items: center; font: 16px sans-serif;
         background: radial-gradient(circle at 100% 0%, #f9cfa3, transparent 55%),
                     radial-gradient(circle at 0% 100%, #e7d7fb, transparent 55%), #fbf6ef; }
  .caret { display: inline-block; width: 2px; height: 15px; background: #7c5cd6;
           animation: blink 1s steps(1) infinite; }
  .bars { display: inline-flex; align-items: center; gap: 4px; height: 34px; padding: 0 16px; margin-top: 24px;
          border-radius: 999px; background: #1b1b1b; }
  .bars i { width: 3px; height: 6px; border-radius: 2px; background: #fff; animation: wave 1.1s ease-in-out infinite; }
  .bars i:nth-child(odd) { animation-delay: 0.2s; }
  .bars i:nth-child(3n) { animation-delay: 0.4s; }
  @keyframes blink { 50% { opacity: 0.25; } }
  @keyframes wave { 0%, 100% { height: 6px; } 50% { height: 22px; } }
</style>
<div><p>I'll leave around 11 from my place.<span class="caret"></span></p>
<div class="bars"><i></i><i></i><i></i><i></i><i></i><i></i><i></i></div></div>
)";

[[noreturn]] void run_reference() {
    gtk_init(nullptr, nullptr);
    const bool software =
        quillora::platform::gtk::draws_gl_in_software(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    if (software)
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) quillora::common::log_line("bench", "shown");
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, kReferencePage, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    std::exit(0);
}

// ---- One screen measured beside the reference ----

std::vector<quillora::history::Dictation> make_history(int count) {
    const std::uint64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const char* apps[] = {"Slack", "Mail", "Notes", "Visual Studio Code", "Firefox", "Terminal", "Signal", ""};
    const char* words[] = {"the",   "quick", "brown", "fox",   "jumps", "over", "a",   "lazy", "dog",
                           "while", "we",    "talk",  "about", "plans", "for",  "the", "week"};
    std::vector<quillora::history::Dictation> history;
    // One dictation about every two hours over the past year, the newest a minute ago.
    for (int i = 0; i < count; ++i) {
        const int n = 5 + (i * 7) % 40;
        quillora::history::Dictation d;
        d.at = now - static_cast<std::uint64_t>(count - i) * 6'300'000 + 60'000;
        d.words = n;
        d.audio_secs = static_cast<float>(n / 2.4);
        d.latency_ms = 300 + i % 500;
        d.app = apps[i % 8];
        d.provider = "local";
        d.polished = i % 3 == 0;
        d.dictionary_fixes = i % 4 == 0 ? 1 : 0;
        for (int k = 0; k < n; ++k) d.text += std::string(k ? " " : "") + words[(i + k) % 17];
        history.push_back(std::move(d));
    }
    return history;
}

struct Side {
    quillora::test::TempDir home;
    quillora::bench::Desktop desktop;
    std::unique_ptr<ProgramRun> program;

    bool shown() const { return program->output().find("[bench] shown") != std::string::npos; }
    bool failed() const { return program->output().find("[bench] failed") != std::string::npos; }
    double seconds() const { return quillora::bench::group_seconds(program->pid()).first; }
};

bool start_program(Side& side, const std::string& self, int index, const Scene& s, const std::string& repo) {
    const fs::path h = side.home.path();
    if (!side.desktop.start(h, s.name)) return false;
    const fs::path data = h / "data" / "com.marrowfen.app";
    fs::create_directories(data / "models");
    quillora::settings::Settings settings;
    settings.stt_provider = quillora::settings::SttProvider::local;
    settings.local_model = "base";
    settings.onboarded = s.onboarded;
    settings.user_name = "Ada";
    quillora::settings::write_settings(data / "settings.json", settings);
    if (s.model) quillora::test::make_sparse_file(data / "models" / "ggml-base.bin", kModelBytes);
    if (s.history > 0) quillora::history::write_history({data / "history.json", make_history(s.history)});
    // Nothing listens there: nobody is signed in, so the pages never ask.
    const std::string backend = s.backend ? "http://127.0.0.1:9" : "";
    std::vector<std::string> args{"--program", std::to_string(index), repo, backend};
    if (s.autostart) args.push_back("--autostart");
    side.program = std::make_unique<ProgramRun>(self, args, h, h / "program.log");
    return side.program->started();
}

bool start_reference(Side& side, const std::string& self) {
    const fs::path h = side.home.path();
    if (!side.desktop.start(h, "reference")) return false;
    side.program = std::make_unique<ProgramRun>(self, std::vector<std::string>{"--reference"}, h, h / "reference.log");
    return side.program->started();
}

struct Result {
    double program = 0;  // % of one core
    double reference = 0;
};

std::optional<Result> measure(const std::string& self, int index, const Scene& s, const std::string& repo, int seconds,
                              int settle) {
    Side program, reference;
    if (!start_program(program, self, index, s, repo) || !start_reference(reference, self)) return std::nullopt;
    const bool ready =
        quillora::test::wait_for([&] { return (program.shown() || program.failed()) && reference.shown(); }, 180s);
    if (!ready || program.failed() || !program.program->running()) {
        std::fprintf(stderr, "%s: the screen did not come\n%s", s.name, program.program->output().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const double p0 = program.seconds(), r0 = reference.seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double p1 = program.seconds(), r1 = reference.seconds();
    if (!program.program->running() || !reference.program->running()) {
        std::fprintf(stderr, "%s: a program ended\n%s", s.name, program.program->output().c_str());
        return std::nullopt;
    }
    return Result{(p1 - p0) / seconds * 100.0, (r1 - r0) / seconds * 100.0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--program") {
        const int index = std::atoi(argv[2]);
        run_program(argc, argv, kScenes[index], argv[3], argv[4]);
    }
    if (argc >= 2 && std::string(argv[1]) == "--reference") run_reference();

    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int settle = argc > 2 ? std::max(0, std::atoi(argv[2])) : 10;
    std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("PULSE_SERVER"))
        std::fprintf(stderr,
                     "run it under tests/support/with-services: the programs expect a session bus and PulseAudio\n");
    const std::string self = fs::read_symlink("/proc/self/exe");

    // The model repository: every model drips at 1 MiB/s, so a download runs
    // for over two minutes.
    quillora::test::ModelRepoServer repo;
    repo.set_answer({.body_bytes = kModelBytes, .bytes_per_second = kDripBytesPerSecond});

    std::printf("each screen: settled for %d s, then measured for %d s beside the reference\n", settle, seconds);
    std::fflush(stdout);
    std::optional<std::pair<const Scene*, Result>> worst;
    for (int i = 0; i < static_cast<int>(std::size(kScenes)); ++i) {
        const Scene& s = kScenes[i];
        if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& o) {
                return std::string(s.name).find(o) != std::string::npos;
            }))
            continue;
        const auto r = measure(self, i, s, repo.base_url(), seconds, settle);
        if (!r) return 1;
        std::printf("%-36s %6.1f %% of one core (reference %.1f %%)\n", (std::string(s.name) + ":").c_str(), r->program,
                    r->reference);
        std::fflush(stdout);
        if (in_main_window(s) && (!worst || r->program > worst->second.program)) worst = {{&s, *r}};
    }
    if (worst) {
        std::printf("main window idle: worst %s %.1f %% of one core (reference %.1f %%)\n", worst->first->name,
                    worst->second.program, worst->second.reference);
    }
    return 0;
}
