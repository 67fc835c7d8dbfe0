// What the main window costs while it shows something and nobody touches it:
// for each screen that moves or that a user keeps open, the real program on
// a desktop of its own without a graphics processor (Xvfb, openbox and
// xcompmgr), brought to the screen, left to settle, then the CPU seconds of
// its whole process tree (its web and network processes are in its process
// group) over 30 s. Beside it, on a second desktop over the same 30 s, the
// reference: a bare WebKitGTK window of the main window's size with seven
// wave bars and a blinking caret on a gradient, drawn in the same rendering
// mode as the program's windows. What the overlay costs during a dictation
// is overlay_dictation_bench's subject.
//
// Run it under tests/support/with-services, which gives the programs the
// session bus and PulseAudio they expect:
//   tests/support/with-services build/bench/shell/main_window_idle_bench
//       [seconds, default 30] [settle, default 10] [screen…]
// (a screen argument keeps the screens whose name holds it). One line per
// screen as it is measured; the last line is
// `main window idle: worst <screen> N % of one core (reference M %)`.

#include "common/log.h"
#include "history/history.h"
#include "local_stt/model_repo_server.h"
#include "platform/linux/shell/software_gl.h"
#include "shell/side_by_side.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::bench::Side;

constexpr int kWindowWidth = 1180;  // the main window's size
constexpr int kWindowHeight = 820;
constexpr std::uint64_t kDripBytesPerSecond = 1 << 20;

// ---- The screens ----

// One screen and what the program's data folder holds for it. Of the setup's
// steps only the welcome step and the model step (its slogans, while the
// model downloads) move by themselves; the keycap moves only under a key.
struct Scene {
    const char* name;
    bool onboarded = true;
    bool model = true;       // the base model's file is there
    int history = 0;         // dictations in the history
    bool backend = false;    // a build with an account backend (nobody signed in)
    const char* show = "";   // script that brings the main window to the screen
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
};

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

[[noreturn]] void run_program(int argc, char** argv, const Scene& screen, const std::string& model_repo,
                              const std::string& backend) {
    auto add_script = [&screen](quillora::platform::ShellOptions& options) {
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
    };
    quillora::bench::run_program(argc, argv, model_repo, backend, {.options = add_script, .running = {}});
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
    quillora::bench::add_reference_view(window, kReferencePage,
                                        software ? std::optional(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
                                                 : std::nullopt);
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

bool start_program(Side& side, const std::string& self, int index, const Scene& s, const std::string& repo) {
    quillora::bench::write_user(side.home.path(), s.onboarded, s.model);
    if (s.history > 0) {
        quillora::history::write_history(
            {quillora::bench::data_folder(side.home.path()) / "history.json", make_history(s.history)});
    }
    // Nothing listens there: nobody is signed in, so the pages never ask.
    const std::string backend = s.backend ? "http://127.0.0.1:9" : "";
    return side.start(self, s.name, {"--program", std::to_string(index), repo, backend});
}

std::optional<quillora::bench::Cost> measure(const std::string& self, int index, const Scene& s,
                                             const std::string& repo, int seconds, int settle) {
    Side program, reference;
    if (!start_program(program, self, index, s, repo) || !reference.start(self, "reference", {"--reference"}))
        return std::nullopt;
    const bool ready = quillora::test::wait_for(
        [&] { return (program.said("shown") || program.said("failed")) && reference.said("shown"); }, 180s);
    if (!ready || program.said("failed") || !program.program->running()) {
        std::fprintf(stderr, "%s: the screen did not come\n%s", s.name, program.program->output().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    return quillora::bench::measure_side_by_side(program, reference, s.name, seconds);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--program") {
        const int index = std::atoi(argv[2]);
        run_program(argc, argv, kScenes[index], argv[3], argv[4]);
    }
    if (argc >= 2 && std::string(argv[1]) == "--reference") run_reference();

    const quillora::bench::Arguments args = quillora::bench::read_arguments(argc, argv);
    const std::string self = fs::read_symlink("/proc/self/exe");

    // The model repository: every model drips at 1 MiB/s, so a download runs
    // for over two minutes.
    quillora::test::ModelRepoServer repo;
    repo.set_answer({.body_bytes = quillora::bench::kBaseModelBytes, .bytes_per_second = kDripBytesPerSecond});

    std::printf("each screen: settled for %d s, then measured for %d s beside the reference\n", args.settle,
                args.seconds);
    std::fflush(stdout);
    std::optional<std::pair<const Scene*, quillora::bench::Cost>> worst;
    for (int i = 0; i < static_cast<int>(std::size(kScenes)); ++i) {
        const Scene& s = kScenes[i];
        if (!args.keeps(s.name)) continue;
        const auto r = measure(self, i, s, repo.base_url(), args.seconds, args.settle);
        if (!r) return 1;
        std::printf("%-36s %6.1f %% of one core (reference %.1f %%)\n", (std::string(s.name) + ":").c_str(), r->program,
                    r->reference);
        std::fflush(stdout);
        if (!worst || r->program > worst->second.program) worst = {{&s, *r}};
    }
    if (worst) {
        std::printf("main window idle: worst %s %.1f %% of one core (reference %.1f %%)\n", worst->first->name,
                    worst->second.program, worst->second.reference);
    }
    return 0;
}
