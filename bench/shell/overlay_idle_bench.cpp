// What the overlay costs while nothing happens: the program started at login
// into the tray (an onboarded user with an on-device model), once as it is and
// once without its overlay window, side by side for the same 60 s, each on a
// desktop of its own: an X server, a window manager (openbox) and a compositing
// manager (xcompmgr). Counted: the CPU seconds of the program's processes (its
// web processes included), of the X server and of the two managers.
//
// Run it under tests/support/with-services, which gives the programs the
// session bus and PulseAudio they expect:
//   tests/support/with-services build/bench/shell/overlay_idle_bench [seconds, default 60] [settle, default 20]
// Its last line is `idle: overlay adds N % of one core`.

#include "app/startup.h"
#include "build_config.h"
#include "settings/settings.h"
#include "shell/desktop.h"
#include "support/program/program_run.h"
#include "support/test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::test::ProgramRun;

// ---- The program, with or without its overlay window ----

// The real shell, except that it never creates the window `overlay`: the
// start-up then skips everything it would do with it.
class WithoutOverlay : public quillora::platform::Shell {
public:
    explicit WithoutOverlay(std::unique_ptr<quillora::platform::Shell> shell) : shell_(std::move(shell)) {}

    void emit_to(std::string_view w, std::string_view e, std::string p) override { shell_->emit_to(w, e, std::move(p)); }
    void emit_all(std::string_view e, std::string p) override { shell_->emit_all(e, std::move(p)); }
    void show_window(std::string_view l) override { shell_->show_window(l); }
    void hide_window(std::string_view l) override { shell_->hide_window(l); }
    void set_window_bounds(std::string_view l, int x, int y, int w, int h) override {
        shell_->set_window_bounds(l, x, y, w, h);
    }
    void create_window(const quillora::platform::WindowSpec& spec) override {
        if (spec.label != "overlay") shell_->create_window(spec);
    }
    bool has_window(std::string_view l) const override { return shell_->has_window(l); }
    void set_ignore_mouse(std::string_view l, bool ignore) override { shell_->set_ignore_mouse(l, ignore); }
    void create_tray(const quillora::platform::TraySpec& spec) override { shell_->create_tray(spec); }
    void hand_copies_to(std::shared_ptr<quillora::platform::Clipboard> c) override { shell_->hand_copies_to(std::move(c)); }
    int run() override { return shell_->run(); }
    void quit(int code) override { shell_->quit(code); }
    void post(std::function<void()> task) override { shell_->post(std::move(task)); }

private:
    std::unique_ptr<quillora::platform::Shell> shell_;
};

[[noreturn]] void run_program(int argc, char** argv, bool overlay) {
    namespace build = quillora::build;
    quillora::app::ShellFactory make_shell;
    if (!overlay) {
        make_shell = [](quillora::platform::ShellOptions options) -> std::unique_ptr<quillora::platform::Shell> {
            return std::make_unique<WithoutOverlay>(quillora::platform::make_desktop_shell(std::move(options)));
        };
    }
    quillora::app::run_program(argc, argv,
                               {build::version, build::backend_url, build::publishable_key, build::update_endpoint,
                                build::update_pubkey, build::model_repo},
                               std::move(make_shell));
}

// ---- One desktop with the program in its tray ----

struct TrayDesktop {
    std::string name;
    bool overlay;
    quillora::test::TempDir home;
    quillora::bench::Desktop desktop;
    std::unique_ptr<ProgramRun> program;

    TrayDesktop(std::string n, bool with_overlay) : name(std::move(n)), overlay(with_overlay) {}

    bool start(const std::string& self) {
        const fs::path h = home.path();
        if (!desktop.start(h, name)) return false;

        // Onboarded, with the on-device engine and a model file of the right
        // size (whose loading fails, which only the warm-up notices).
        const fs::path data = h / "data" / "com.marrowfen.app";
        fs::create_directories(data / "models");
        quillora::settings::Settings s;
        s.stt_provider = quillora::settings::SttProvider::local;
        s.local_model = "base";
        s.onboarded = true;
        quillora::settings::write_settings(data / "settings.json", s);
        std::ofstream(data / "models" / "ggml-base.bin").put('\0');
        fs::resize_file(data / "models" / "ggml-base.bin", 150'000'000);

        program = std::make_unique<ProgramRun>(
            self, std::vector<std::string>{"--program", overlay ? "overlay" : "none", "--autostart"}, h,
            h / "program.log");
        return program->started();
    }

    struct Sample {
        double program = 0, x_server = 0, window_manager = 0, compositor = 0;
        int processes = 0;
        double total() const { return program + x_server + window_manager + compositor; }
    };

    Sample sample() const {
        using quillora::bench::process_seconds;
        Sample s;
        std::tie(s.program, s.processes) = quillora::bench::group_seconds(program->pid());
        s.x_server = process_seconds(desktop.x_server->pid());
        s.window_manager = process_seconds(desktop.window_manager->pid());
        s.compositor = process_seconds(desktop.compositor->pid());
        return s;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--program") run_program(argc, argv, std::string(argv[2]) == "overlay");

    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int settle = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("PULSE_SERVER"))
        std::fprintf(stderr, "run it under tests/support/with-services: the programs expect a session bus and PulseAudio\n");
    const std::string self = fs::read_symlink("/proc/self/exe");

    TrayDesktop sides[] = {{"with overlay", true}, {"without overlay", false}};
    for (TrayDesktop& d : sides) {
        if (!d.start(self)) return 1;
    }
    std::printf("started; settling for %d s, then measuring for %d s\n", settle, seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(settle));

    TrayDesktop::Sample before[2], after[2];
    for (int i = 0; i < 2; ++i) before[i] = sides[i].sample();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int i = 0; i < 2; ++i) after[i] = sides[i].sample();

    double totals[2];
    for (int i = 0; i < 2; ++i) {
        if (!sides[i].program->running()) {
            std::fprintf(stderr, "%s: the program ended\n%s", sides[i].name.c_str(), sides[i].program->output().c_str());
            return 1;
        }
        const TrayDesktop::Sample& a = after[i];
        const TrayDesktop::Sample& b = before[i];
        totals[i] = a.total() - b.total();
        std::printf("%-16s program %.2f s (%d processes), X server %.2f s, window manager %.2f s, compositor %.2f s: "
                    "%.2f s in %d s\n",
                    (sides[i].name + ":").c_str(), a.program - b.program, a.processes, a.x_server - b.x_server,
                    a.window_manager - b.window_manager, a.compositor - b.compositor, totals[i], seconds);
    }
    std::printf("with/without = %.2f\n", totals[1] > 0 ? totals[0] / totals[1] : 0.0);
    std::printf("idle: overlay adds %.2f %% of one core\n", (totals[0] - totals[1]) / seconds * 100.0);
    return 0;
}
