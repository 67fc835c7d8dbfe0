/*
 * Reads a process's CPU time from /proc/<pid>/stat, sums it over a process group, and starts a
 * desktop of its own: Xvfb first, then openbox and xcompmgr. One stat parser serves both the
 * single-process and the group queries, and group_seconds builds on group_processes.
 * Desktop::start must learn the display number from Xvfb's output and set DISPLAY before the other
 * two start, since they take their display from it.
 */
#include "shell/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

namespace quillora::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct ProcessTimes {
    pid_t group = 0;
    double cpu_seconds = 0;  // user and system
};

std::optional<ProcessTimes> read_times(const fs::path& stat_file) {
    std::ifstream in(stat_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    // A process that has ended leaves nothing to read, so it reports nothing instead of failing;
    // splitting after the last ')' keeps a name holding spaces or ')' from shifting the fields.
    if (close == std::string::npos) return std::nullopt;
    // After the name: state, ppid, pgrp, ... utime (14th field), stime (15th).
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    // Counting the state as f[0], pgrp is f[2] and utime and stime are f[11] and f[12]; fewer
    // fields give nothing.
    if (f.size() < 13) return std::nullopt;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // Clock ticks become seconds, e.g. 250 + 50 ticks at 100 ticks per second give 3.0 s.
    return ProcessTimes{static_cast<pid_t>(std::stol(f[2])), (std::stod(f[11]) + std::stod(f[12])) / ticks};
}

bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

double process_seconds(pid_t pid) {
    auto t = read_times(fs::path("/proc") / std::to_string(pid) / "stat");
    return t ? t->cpu_seconds : 0;
}

std::map<pid_t, double> group_processes(pid_t group) {
    std::map<pid_t, double> processes;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Only the numeric entries of /proc are processes; entries such as "self" are skipped.
        if (!all_digits(entry.path().filename())) continue;
        auto t = read_times(entry.path() / "stat");
        if (t && t->group == group) processes[static_cast<pid_t>(std::stol(entry.path().filename()))] = t->cpu_seconds;
    }
    return processes;
}

std::pair<double, int> group_seconds(pid_t group) {
    double total = 0;
    const auto processes = group_processes(group);
    for (const auto& [pid, seconds] : processes) total += seconds;
    // With no live process in the group this gives {0, 0}.
    return {total, static_cast<int>(processes.size())};
}

bool Desktop::start(const fs::path& home, const std::string& name) {
    // "-displayfd 1" has Xvfb choose a free display and print its number on standard output, which
    // the wait below reads.
    x_server = std::make_unique<test::ProgramRun>("/usr/bin/Xvfb",
                                                  std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                                           "1920x1080x24", "-nolisten", "tcp",
                                                                           "-noreset", "+extension", "RANDR"},
                                                  home, home / "xvfb.log");
    test::wait_for(
        [&] {
            std::istringstream log(x_server->output());
            for (std::string line; std::getline(log, line);) {
                // The first all-digit line is the number, e.g. "99" gives ":99".
                if (all_digits(line)) {
                    display = ":" + line;
                    return true;
                }
            }
            return false;
        },
        20s);
    // The result of wait_for is not kept; a display still empty is what shows the 20 s ran out.
    if (display.empty()) {
        std::fprintf(stderr, "%s: the X server did not start\n%s", name.c_str(), x_server->output().c_str());
        return false;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    window_manager = std::make_unique<test::ProgramRun>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
                                                        home, home / "openbox.log");
    compositor = std::make_unique<test::ProgramRun>("/usr/bin/xcompmgr", std::vector<std::string>{}, home,
                                                    home / "xcompmgr.log");
    return true;
}

}  // namespace quillora::bench
