#pragma once
// What the benchmarks that measure a shown window share: the real program,
// started by the benchmark's own executable so that it can change the shell
// or drive it from inside, and a bare WebKitGTK reference window, each on a
// desktop of its own, measured over the same seconds. Both say through their
// output when they are ready: "[bench] <word>".

#include "platform/shell.h"
#include "shell/desktop.h"
#include "support/program/program_run.h"
#include "support/test_support.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::bench {

inline constexpr std::uint64_t kBaseModelBytes = 142'000'000;

// ---- Inside the program ----

struct ProgramHooks {
    // Changes to the shell's options (pages, message handlers) before the
    // shell is made.
    std::function<void(platform::ShellOptions&)> options;
    // Runs on a thread of its own once the shell's loop runs: the windows are
    // there and the start-up is done. The program says "running" first.
    std::function<void(platform::Shell&)> running;
};

// The whole program with the build's constants, except the model repository
// and the account backend (none when empty).
[[noreturn]] void run_program(int argc, char** argv, const std::string& model_repo, const std::string& backend,
                              ProgramHooks hooks);

// A bare WebKitGTK view filling `window` with `page`, which says "shown" once
// the page has loaded. Showing the window is left to the caller.
WebKitWebView* add_reference_view(GtkWidget* window, const char* page,
                                  std::optional<WebKitHardwareAccelerationPolicy> policy);

// A state the benchmark hands to a program it started: a file holding
// "<number> <state>", the number counting the changes, written whole. The
// program polls it and says "switched <number>" once it has acted on it.
class Switch {
public:
    explicit Switch(std::filesystem::path file) : file_(std::move(file)) {}

    // Writes the next state; answers the word the program says when it has
    // taken it.
    std::string set(std::string_view state);
    // The change in the file, if it is not `seen` (the number last acted on).
    std::optional<std::pair<int, std::string>> read_change(int seen) const;

private:
    std::filesystem::path file_;
    int count_ = 0;
};

// ---- Outside: one side of a measurement ----

// The data folder of a program whose home is `home`.
std::filesystem::path data_folder(const std::filesystem::path& home);

// Settings of a user of the on-device base model (onboarded or not) and,
// with `model`, a file of the model's size that takes no room (its loading
// fails, which only the warm-up notices).
void write_user(const std::filesystem::path& home, bool onboarded, bool model);

struct Side {
    test::TempDir home;
    Desktop desktop;
    std::unique_ptr<test::ProgramRun> program;

    // Starts `self` with `args` on a desktop of its own; false, with the
    // reason printed, when it did not start.
    bool start(const std::string& self, const std::string& name, const std::vector<std::string>& args);
    // Whether the program has said "[bench] <word>".
    bool said(std::string_view word) const;
    // CPU seconds of its process group (its web processes are in it). A
    // process that has ended counts with what it had used when last seen:
    // its time leaves /proc with it.
    double seconds();
    // How many of the group's processes were seen and have ended.
    int ended() const { return ended_; }

private:
    std::map<pid_t, double> seen_;
    int ended_ = 0;
};

// Percent of one core, over the whole time and second by second.
struct Cost {
    double program = 0;
    double reference = 0;
    std::vector<double> program_each_second, reference_each_second;
};

// The CPU of both over the same `seconds`; nothing, with the program's
// output printed, when either ended.
std::optional<Cost> measure_side_by_side(Side& program, Side& reference, const std::string& name, int seconds);

// The arguments of a benchmark run as
//   <benchmark> [seconds, default 30] [settle, default 10] [name…]
// where a name keeps the screens or states whose name holds it.
struct Arguments {
    int seconds = 30;
    int settle = 10;
    std::vector<std::string> only;

    bool keeps(std::string_view name) const;
};

// Also warns when the session bus and PulseAudio that the program expects
// are missing.
Arguments read_arguments(int argc, char** argv);

}  // namespace quillora::bench
