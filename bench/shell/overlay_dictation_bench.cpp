// What the overlay costs while a dictation shows it, and what that does to the
// on-device pass that runs at the same moment. The real program, started at
// login into the tray on a desktop of its own without a graphics processor
// (Xvfb, openbox and xcompmgr), is driven from inside the way the dictation
// engine drives it: the overlay placed over the whole monitor, then the state
// of the dictation with the events that come with it. Nothing here knows how
// the overlay draws; it measures whatever the program does.
//
// 1. For each state (hidden in the tray, listening with its meter, hands-free
//    with its clock, thinking, listening with live text), the CPU seconds of
//    the program's whole process group (web processes included) over 30 s.
//    Beside it, on a second desktop over the same seconds, the reference: a
//    transparent composited WebKitGTK popup over the whole monitor, holding
//    only a small pill with seven bars that a CSS animation moves, the plain
//    way to draw that look.
// 2. One on-device pass over 5 s of audio (the program's engine on a
//    generated model of the base model's dimensions, model load included as
//    in local_stt_pass_bench) beside the overlay thinking, beside it hidden
//    and beside the reference shown instead, taken in turns, A B C A B C …
//
// Run it under tests/support/with-services, which gives the programs the
// session bus and PulseAudio they expect:
//   tests/support/with-services build/bench/shell/overlay_dictation_bench
//       [seconds, default 30] [settle, default 10] [state…]
// (a state argument keeps the states whose name holds it);
// QUILLORA_BENCH_ROUNDS=<n> sets the rounds of the pass (default 5, 0: none)
// and QUILLORA_BENCH_MODEL=<ggml-base.bin> runs it on a model file you have.
// The last line of the states is
// `overlay during a dictation: worst <state> N % of one core (full-monitor reference M %)`
// and the last line of all
// `on-device pass beside the overlay: N× its time beside the hidden overlay (beside the full-monitor reference: M×)`.

#include "common/json.h"
#include "common/log.h"
#include "local_stt/engine.h"
#include "local_stt/text.h"
#include "local_stt/whisper_cpp.h"
#include "local_stt/whisper_test_model.h"
#include "shell/side_by_side.h"
#include "spread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillora::bench::Side;
using quillora::bench::Switch;

// What a condition is given to show its first look, once switched (the
// overlay's fade lasts 0.34 s).
constexpr auto kSwitchSettle = 3s;

// ---- Inside the program: what the dictation engine sends the overlay ----

// The states measured, in order; "hidden" is the floor, the others move.
const char* const kStates[] = {"hidden", "listening", "hands-free", "thinking", "live text"};

// A dictation long enough that the bubble's text runs past two lines and is
// cut to its end.
constexpr const char* kDictation =
    "so for the offsite next month I think we should book the bigger room on the third floor because the "
    "design team wants to join for the afternoon and we will need the projector and the whiteboards as well "
    "as enough chairs for about twenty people and could you also check whether the kitchen can do lunch for "
    "everyone around half past twelve";

std::vector<std::string> words_of(const char* text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(std::move(w));
    return words;
}

// The level of speech, syllables of about 200 ms, at tick `n` of 50 ms.
double speech_level(unsigned n) { return 0.08 + 0.4 * std::fabs(std::sin(n * 0.8)) * (n % 7 < 5 ? 1.0 : 0.2); }

// Follows the state in `switch_file`. Entering a shown state places the
// overlay over the whole monitor, as every key press does. The state is sent
// again each second (the page's load is not signalled, and the same state
// again changes nothing), except hands-free: a second "locked" would restart
// its clock. While the microphone listens, a level every 50 ms; with live
// text, the text so far grows by a word every 400 ms and starts again at the
// end. Hidden sends the end of a dictation, or nothing if nothing was shown.
void drive_overlay(quillora::platform::Shell& shell, const fs::path& switch_file) {
    const Switch control(switch_file);
    const std::vector<std::string> words = words_of(kDictation);
    auto hud = [&shell](const char* state, const char* message = "") {
        shell.emit_to("overlay", "hud", std::string(R"({"state":")") + state + R"(","message":")" + message + "\"}");
    };
    std::string state = "hidden";
    bool shown = false;
    int seen = 0;
    for (unsigned tick = 0, since = 0;; ++tick, ++since) {
        if (tick % 2 == 0) {
            if (auto change = control.read_change(seen)) {
                std::tie(seen, state) = *change;
                since = 0;
                if (state == "hidden") {
                    if (shown) hud("hidden");
                } else {
                    shell.set_window_bounds("overlay", 0, 0, 1920, 1080);
                }
                shown = state != "hidden";
                if (state == "hands-free") {
                    hud("listening");
                    hud("locked", "20");
                }
                quillora::common::log_line("bench", "switched " + std::to_string(seen));
            }
        }
        const bool live_text = state == "live text";
        if (since % 20 == 0) {
            if (state == "listening" || live_text) hud("listening");
            if (state == "thinking") hud("thinking");
        }
        if (state == "listening" || state == "hands-free" || live_text)
            shell.emit_to("overlay", "level", std::to_string(speech_level(tick)));
        if (live_text && since % 8 == 0) {
            const std::size_t count = since / 8 % words.size() + 1;
            std::string text;
            for (std::size_t i = 0; i < count; ++i) text += (i ? " " : "") + words[i];
            shell.emit_to("overlay", "live-text", quillora::common::quote_json(text));
        }
        std::this_thread::sleep_for(50ms);
    }
}

// ---- The reference window ----

// A small dark pill at the top centre with seven bars, drawn plainly: the
// bars scaled by a CSS animation, nothing else on the page.
constexpr const char* kReferencePage = R"(<!doctype html>
<meta charset="utf-8">
<style>
  html, body { height: 100%; margin: 0; background: transparent; }
  .pill { position: absolute; top: 16px; left: calc(50% - 80px); width: 160px; height: 40px; border-radius: 20px;
          display: flex; align-items: center; justify-content: center; gap: 4px; background: rgba(20, 20, 22, 0.92); }
  .pill i { width: 3px; height: 22px; border-radius: 2px; background: #fff; transform: scaleY(0.3);
            animation: wave 1.1s ease-in-out infinite; }
  .pill i:nth-child(2) { animation-delay: -0.15s; }
  .pill i:nth-child(3) { animation-delay: -0.3s; }
  .pill i:nth-child(4) { animation-delay: -0.45s; }
  .pill i:nth-child(5) { animation-delay: -0.6s; }
  .pill i:nth-child(6) { animation-delay: -0.75s; }
  .pill i:nth-child(7) { animation-delay: -0.9s; }
  @keyframes wave { 0%, 100% { transform: scaleY(0.3); } 50% { transform: scaleY(1); } }
</style>
<div class="pill"><i></i><i></i><i></i><i></i><i></i><i></i><i></i></div>
)";

// Transparent, over the whole monitor, out of the window manager's hands and
// composited: what the overlay's window is, without anything of its own.
[[noreturn]] void run_reference() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_visual(window, gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)));
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_resize(GTK_WINDOW(window), 1920, 1080);
    WebKitWebView* view =
        quillora::bench::add_reference_view(window, kReferencePage, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    gtk_widget_show_all(window);
    gtk_main();
    std::exit(0);
}

// ---- Each, started on a desktop of its own ----

fs::path switch_file(const Side& side) { return side.home.path() / "switch"; }

// Whether `side` says `word` within `limit`; its output printed when not.
bool hear(const Side& side, const std::string& word, std::chrono::seconds limit) {
    if (quillora::test::wait_for([&] { return side.said(word); }, limit)) return true;
    std::fprintf(stderr, "\"%s\" never came\n%s", word.c_str(), side.program->output().c_str());
    return false;
}

// The program started at login into the tray: an onboarded user of the
// on-device model, so the main window stays hidden.
bool start_program(Side& program, const std::string& self, const std::string& name) {
    quillora::bench::write_user(program.home.path(), true, true);
    return program.start(self, name, {"--program", switch_file(program), "--autostart"}) &&
           hear(program, "running", 180s);
}

bool start_reference(Side& reference, const std::string& self) {
    return reference.start(self, "reference", {"--reference"}) && hear(reference, "shown", 180s);
}

bool take(Switch& control, Side& side, const char* state) { return hear(side, control.set(state), 20s); }

// ---- 1. The CPU of each state ----

std::optional<quillora::bench::Cost> measure_state(const std::string& self, const char* state, int seconds,
                                                   int settle) {
    Side program, reference;
    if (!start_program(program, self, state) || !start_reference(reference, self)) return std::nullopt;
    // At rest in the tray first, as before a key press; the pages load.
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    Switch overlay(switch_file(program));
    if (!take(overlay, program, state)) return std::nullopt;
    // The first look of a state may take a while to draw.
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    return quillora::bench::measure_side_by_side(program, reference, state, seconds);
}

// ---- 2. The on-device pass beside the overlay ----

// Five seconds of a voice-like sound. The generated model decodes its fixed
// text whatever it hears; the compute depends on the length alone.
std::vector<float> make_clip() {
    std::vector<float> clip(5 * 16000);
    for (std::size_t i = 0; i < clip.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        clip[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * (180 + 40 * std::sin(t * 3)) * t) *
                                     (0.5 + 0.5 * std::sin(t * 5)));
    }
    return clip;
}

// The program's engine as the program makes it (it leaves the processors
// that other programs keep busy alone), fresh for each pass: model load and
// pass, as local_stt_pass_bench times them.
double timed_pass(const fs::path& models, const std::vector<float>& clip) {
    auto engine = std::make_shared<quillora::local_stt::LocalStt>(quillora::local_stt::whisper_cpp_backend());
    engine->set_models_dir(models);
    const auto start = Clock::now();
    engine->model_cache_get("base");
    engine->run_whisper("base", clip, "en", {}, true);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A window that stops drawing for a while shows as seconds near 0 %.
std::string each_second(const std::vector<double>& percents) {
    const quillora::bench::Spread s = quillora::bench::spread(percents);
    char text[80];
    std::snprintf(text, sizeof text, "min %.0f %%, median %.0f %%, max %.0f %%", s.min, s.median, s.max);
    return text;
}

struct Condition {
    const char* name;
    const char* overlay;  // the program's overlay: "thinking" or "hidden"
    bool reference;       // the reference window shown
    std::vector<double> times;
};

bool pass_beside_overlay(const std::string& self, int settle, int rounds) {
    quillora::test::TempDir dir;
    const fs::path models = dir.path() / "models";
    fs::create_directories(models);
    if (const char* model = std::getenv("QUILLORA_BENCH_MODEL")) {
        fs::create_symlink(fs::absolute(model), models / "ggml-base.bin");
    } else {
        quillora::test::write_whisper_model(models / "ggml-base.bin", quillora::test::base_model_dims(),
                                            quillora::test::Weights::fixed_text);
    }
    quillora::local_stt::silence_whisper_logs();
    const std::vector<float> clip = make_clip();

    Side program;
    if (!start_program(program, self, "pass")) return false;
    Switch overlay(switch_file(program));
    Condition conditions[] = {{"beside the overlay thinking", "thinking", false, {}},
                              {"beside the overlay hidden", "hidden", false, {}},
                              {"beside the full-monitor reference", "hidden", true, {}}};
    // The reference runs only in its own turns, each time on a new desktop as
    // in the states' measurements: here a WebKitGTK window shown again, or a
    // second one shown where one was before, often stops drawing after a few
    // seconds.
    std::optional<Side> reference;
    auto set = [&](const Condition& c) {
        reference.reset();
        if (!take(overlay, program, c.overlay)) return false;
        if (!c.reference) return true;
        reference.emplace();
        return start_reference(*reference, self);
    };
    auto reference_seconds = [&] { return reference ? reference->seconds() : 0.0; };

    // At rest in the tray, then the first pill drawn and one pass unmeasured,
    // so that every measured one finds the model in the page cache.
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    if (!set(conditions[0])) return false;
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    timed_pass(models, clip);

    const unsigned processors = quillora::local_stt::usable_processors();
    std::printf(
        "on-device pass, model load included, over %.1f s of audio; %u processors (%d threads when idle); "
        "each condition settled %lld s\n",
        clip.size() / 16000.0, processors, quillora::local_stt::pass_threads(processors),
        static_cast<long long>(std::chrono::seconds(kSwitchSettle).count()));
    for (int r = 0; r < rounds; ++r) {
        for (Condition& c : conditions) {
            if (!set(c)) return false;
            std::this_thread::sleep_for(kSwitchSettle);
            const int threads =
                quillora::local_stt::threads_for_pass(processors, quillora::local_stt::busy_processors());
            const double p0 = program.seconds(), r0 = reference_seconds();
            const double t = timed_pass(models, clip);
            const double p1 = program.seconds(), r1 = reference_seconds();
            if (!program.program->running() || (reference && !reference->program->running())) {
                std::fprintf(stderr, "a program ended\n%s", program.program->output().c_str());
                return false;
            }
            c.times.push_back(t);
            std::printf(
                "round %d, %s: %.3f s (the program %.0f %% of one core, the reference %.0f %%; the engine's "
                "threads at that load: %d)\n",
                r + 1, c.name, t, (p1 - p0) / t * 100.0, (r1 - r0) / t * 100.0, threads);
        }
    }
    for (const Condition& c : conditions) {
        const quillora::bench::Spread s = quillora::bench::spread(c.times);
        std::printf("%-34s min %.3f s, median %.3f s, max %.3f s\n", (std::string(c.name) + ":").c_str(), s.min,
                    s.median, s.max);
    }
    const double hidden = quillora::bench::spread(conditions[1].times).median;
    std::printf(
        "on-device pass beside the overlay: %.2f× its time beside the hidden overlay (beside the "
        "full-monitor reference: %.2f×)\n",
        quillora::bench::spread(conditions[0].times).median / hidden,
        quillora::bench::spread(conditions[2].times).median / hidden);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--program") {
        const fs::path control = argv[2];
        quillora::bench::run_program(argc, argv, "", "",
                                     {.options = {}, .running = [control](quillora::platform::Shell& shell) {
                                          drive_overlay(shell, control);
                                      }});
    }
    if (argc >= 2 && std::string(argv[1]) == "--reference") run_reference();

    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
    const quillora::bench::Arguments args = quillora::bench::read_arguments(argc, argv);
    const char* rounds_text = std::getenv("QUILLORA_BENCH_ROUNDS");
    const int rounds = rounds_text ? std::max(0, std::atoi(rounds_text)) : 5;
    const std::string self = fs::read_symlink("/proc/self/exe");

    std::printf(
        "each state: the program at rest for %d s, then in the state for %d s, then measured for %d s beside "
        "the reference\n",
        args.settle, args.settle, args.seconds);
    std::optional<std::pair<const char*, quillora::bench::Cost>> worst;
    for (const char* state : kStates) {
        if (!args.keeps(state)) continue;
        const auto cost = measure_state(self, state, args.seconds, args.settle);
        if (!cost) return 1;
        std::printf("%s: %.1f %% of one core (full-monitor reference %.1f %%)\n", state, cost->program,
                    cost->reference);
        std::printf("  each second: the program %s, the reference %s\n", each_second(cost->program_each_second).c_str(),
                    each_second(cost->reference_each_second).c_str());
        if (std::string(state) != "hidden" && (!worst || cost->program > worst->second.program))
            worst = {{state, *cost}};
    }
    if (worst) {
        std::printf("overlay during a dictation: worst %s %.1f %% of one core (full-monitor reference %.1f %%)\n",
                    worst->first, worst->second.program, worst->second.reference);
    }
    if (rounds > 0 && !pass_beside_overlay(self, args.settle, rounds)) return 1;
    return 0;
}
