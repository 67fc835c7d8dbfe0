#pragma once
// What the shell benchmarks share: a desktop of their own without a graphics
// processor (Xvfb, with the window manager and the compositing manager of a
// user's desktop), and the CPU time of processes read from /proc.

#include "support/program/program_run.h"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace quillora::bench {

// User and system CPU seconds of one process; 0 once it is gone.
double process_seconds(pid_t pid);
// The same for each process of the group.
std::map<pid_t, double> group_processes(pid_t group);
// The same summed over every process of the group, and how many there are.
std::pair<double, int> group_seconds(pid_t group);

// An X server (Xvfb, 1920 x 1080), openbox and xcompmgr, started under
// `home`; ended with the object.
struct Desktop {
    std::unique_ptr<test::ProgramRun> x_server, window_manager, compositor;
    std::string display;  // ":N"

    // Starts the three and points DISPLAY at the server, so the programs
    // started next open their windows there. False, with the reason printed,
    // when the X server did not start.
    bool start(const std::filesystem::path& home, const std::string& name);
};

}  // namespace quillora::bench
