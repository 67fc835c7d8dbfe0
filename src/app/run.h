#pragma once
// The frame of the process: builds the configuration and the shell, creates
// the windows, runs the setup hook, runs the loop on the main thread and ends
// the process with the loop's exit code.

#include "app/app_config.h"
#include "app/commands/dispatcher.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillora::app {

// What the setup hook is given: the shell (windows, events, tray, quit), the
// configuration, the command table to register commands in, the command
// line, and the exit hook to fill.
struct App {
    platform::Shell& shell;
    const AppConfig& config;
    CommandTable& commands;
    std::vector<std::string> args;        // the program path first
    std::function<void()> release_model;  // run once when the loop has ended
};

// Runs once on the main thread after both windows exist and before the loop
// handles any event. Throws to fail start-up.
using SetupHook = std::function<void(App& app)>;

// The desktop's way of keeping one running copy, for the configuration's
// identifier.
using InstanceLookup = std::function<std::unique_ptr<platform::SingleInstance>(const AppConfig& config)>;

// Builds the desktop shell; platform::make_desktop_shell unless a benchmark
// puts another in between.
using ShellFactory = std::function<std::unique_ptr<platform::Shell>(platform::ShellOptions options)>;

// Whether any argument, the program path included, is exactly "--autostart"
// (the login entry's start).
bool autostart_flag(const std::vector<std::string>& args);

// Never returns. With `find_instance`, a start that finds another copy
// running ends before any window or service with exit code 0 and the one line
// "[app] Quillora is already running" (check_single_instance), and the copy
// that runs shows its main window when a later start asks. Fatal start-up
// failures write one line to standard error and end the process with exit
// code 101: "unable to create thread with 8MiB stack: ...", a configuration
// that cannot be built, "error while building Quillora: ..." and "Failed to
// setup app: ...". After Quit the process ends with code 0 at once, without
// waiting for other threads.
[[noreturn]] void run(int argc, char** argv, SetupHook setup, InstanceLookup find_instance = {},
                      ShellFactory make_shell = {});

}  // namespace quillora::app
