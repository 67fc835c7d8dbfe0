/*
 * Holds the plumbing shared by the side-by-side benchmarks. run_program starts the real program
 * with a shell factory that applies the hooks and posts a task announcing "running".
 * add_reference_view builds the bare WebKit comparison view, which announces "shown". Switch
 * passes numbered states to a running program through a file that is replaced whole, and the
 * program polls it with read_change. Side::start launches a program on its own desktop, and
 * measure_side_by_side samples both sides once a second through Side::seconds. Side::seconds keeps
 * the last reading of any process that has ended.
 */
#include "shell/side_by_side.h"

#include "app/startup.h"
#include "build_config.h"
#include "common/files.h"
#include "common/log.h"
#include "settings/settings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace quillora::bench {

namespace fs = std::filesystem;

void run_program(int argc, char** argv, const std::string& model_repo, const std::string& backend, ProgramHooks hooks) {
    namespace build = quillora::build;
    // hooks is captured by reference. The factory is handed to app::run_program, and this frame
    // stays live while that call runs.
    auto make_shell = [&hooks](platform::ShellOptions options) -> std::unique_ptr<platform::Shell> {
        if (hooks.options) hooks.options(options);
        auto shell = platform::make_desktop_shell(std::move(options));
        // Posted tasks run once the loop runs, after the windows are made and
        // the start-up is done.
        shell->post([shell = shell.get(), running = hooks.running] {
            common::log_line("bench", "running");
            // The hook runs on a detached thread, so it can sleep or block without stalling the
            // shell's loop. "running" is logged before the hook starts, so the benchmark sees it
            // first.
            if (running) std::thread([shell, running] { running(*shell); }).detach();
        });
        return shell;
    };
    app::run_program(argc, argv,
                     {build::version, backend, backend.empty() ? "" : "bench-key", build::update_endpoint,
                      build::update_pubkey, model_repo},
                     make_shell);
}

WebKitWebView* add_reference_view(GtkWidget* window, const char* page,
                                  std::optional<WebKitHardwareAccelerationPolicy> policy) {
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    if (policy) webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view), *policy);
    // Unary plus turns the captureless lambda into a plain function pointer that G_CALLBACK can
    // cast. It logs on every finished load, not just the first.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) common::log_line("bench", "shown");
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, page, nullptr);
    return view;
}

std::string Switch::set(std::string_view state) {
    // The number advances before the write. The first set("dark mode") writes "1 dark mode" and
    // answers "switched 1". A failed fopen still uses up the number and answers "".
    ++count_;
    const std::string word = std::to_string(count_);
    // Written whole: the program never reads half a change.
    const fs::path next = file_.string() + ".next";
    {
        std::FILE* f = std::fopen(next.c_str(), "w");
        if (!f) return "";
        std::fprintf(f, "%s %.*s\n", word.c_str(), static_cast<int>(state.size()), state.data());
        std::fclose(f);
    }
    // rename swaps the file in one step on the same filesystem, so the poller sees the old state
    // or the new one, never a partial write.
    fs::rename(next, file_);
    return "switched " + word;
}

std::optional<std::pair<int, std::string>> Switch::read_change(int seen) const {
    const auto text = common::read_file(file_);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    int count = 0;
    std::string state;
    // The state is the rest of the line: a name may hold spaces.
    if (!(in >> count >> std::ws) || !std::getline(in, state) || count == seen) return std::nullopt;
    return std::pair{count, state};
}

fs::path data_folder(const fs::path& home) { return home / "data" / "com.marrowfen.app"; }

void write_user(const fs::path& home, bool onboarded, bool model) {
    const fs::path data = data_folder(home);
    fs::create_directories(data / "models");
    settings::Settings settings;
    settings.stt_provider = settings::SttProvider::local;
    settings.local_model = "base";
    settings.onboarded = onboarded;
    settings.user_name = "Ada";
    settings::write_settings(data / "settings.json", settings);
    if (model) test::make_sparse_file(data / "models" / "ggml-base.bin", kBaseModelBytes);
}

bool Side::start(const std::string& self, const std::string& name, const std::vector<std::string>& args) {
    const fs::path h = home.path();
    if (!desktop.start(h, name)) return false;
    program = std::make_unique<test::ProgramRun>(self, args, h, h / "program.log");
    return program->started();
}

double Side::seconds() {
    const auto now = group_processes(program->pid());
    double total = 0;
    int ended = 0;
    // seen_ keeps the last CPU seconds of every pid ever found in the group. For example, seen
    // {10: 1.5, 11: 0.4} and now {10: 2.0, 12: 0.1} give a total of 2.5 with one ended, so the
    // total never drops when a process exits.
    for (auto& [pid, seconds] : seen_) {
        const auto it = now.find(pid);
        if (it != now.end()) {
            seconds = it->second;
        } else {
            ++ended;
        }
        total += seconds;
    }
    for (const auto& [pid, seconds] : now) {
        // emplace fails for a pid already in seen_, which the first loop has counted, so no pid is
        // added twice.
        if (seen_.emplace(pid, seconds).second) total += seconds;
    }
    // This counts every seen pid that is gone, not only those gone since the last call.
    ended_ = ended;
    return total;
}

bool Side::said(std::string_view word) const {
    return program->output().find("[bench] " + std::string(word)) != std::string::npos;
}

std::optional<Cost> measure_side_by_side(Side& program, Side& reference, const std::string& name, int seconds) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const double p0 = program.seconds(), r0 = reference.seconds();
    // This is the baseline, so only the processes that end during the measurement are reported.
    const int program_ended = program.ended();
    Cost cost;
    double p = p0, r = r0;
    for (int i = 1; i <= seconds; ++i) {
        // Sleeping until start plus i seconds keeps the samples from drifting by the time each
        // sampling takes.
        std::this_thread::sleep_until(start + std::chrono::seconds(i));
        const double p_next = program.seconds(), r_next = reference.seconds();
        // CPU seconds over one wall second, times 100, is percent of one core: 0.05 s gives 5.
        cost.program_each_second.push_back((p_next - p) * 100.0);
        cost.reference_each_second.push_back((r_next - r) * 100.0);
        p = p_next;
        r = r_next;
    }
    // Both sides are checked only after the whole window. Only the program's output is printed,
    // even when it is the reference that ended.
    if (!program.program->running() || !reference.program->running()) {
        std::fprintf(stderr, "%s: a program ended\n%s", name.c_str(), program.program->output().c_str());
        return std::nullopt;
    }
    if (program.ended() > program_ended) {
        std::printf("%s: %d of the program's processes ended while measured\n", name.c_str(),
                    program.ended() - program_ended);
        std::fprintf(stderr, "%s", program.program->output().c_str());
    }
    // For example, 1.2 CPU seconds over 30 s gives 4 % of one core.
    cost.program = (p - p0) / seconds * 100.0;
    cost.reference = (r - r0) / seconds * 100.0;
    return cost;
}

bool Arguments::keeps(std::string_view name) const {
    // Matching is by substring: only {"dark"} keeps "overlay dark". An empty list keeps every
    // name.
    return only.empty() ||
           std::any_of(only.begin(), only.end(), [&](const std::string& o) { return name.find(o) != name.npos; });
}

Arguments read_arguments(int argc, char** argv) {
    Arguments a;
    // atoi gives 0 for text that is not a number, which is then raised to 1 second.
    if (argc > 1) a.seconds = std::max(1, std::atoi(argv[1]));
    if (argc > 2) a.settle = std::max(0, std::atoi(argv[2]));
    // Names start at argv[3]. std::min keeps the range empty when argc is below 3.
    a.only.assign(argv + std::min(argc, 3), argv + argc);
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("PULSE_SERVER"))
        std::fprintf(stderr,
                     "run it under tests/support/with-services: the programs expect a session bus and PulseAudio\n");
    return a;
}

}  // namespace quillora::bench
