#pragma once
// The real desktop shell (GTK 3, WebKitGTK) under the test X server, wired to
// a command table of the test's own: pages are served from the embedded page
// set plus extra pages the test supplies, page commands reach `commands`
// through the real bridge, and the tray and close requests go to the real
// handlers. A test page reports back by calling commands the test registers,
// typically storing what they get in `results` or `got`.

#include "app/commands/dispatcher.h"
#include "common/json.h"
#include "platform/linux/shell/gtk_shell.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#define SKIP_WITHOUT_DISPLAY() \
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)"

// For the tests of a desktop like a user's: a window manager and a compositing
// manager on the X server.
#define SKIP_WITHOUT_DESKTOP()                 \
    SKIP_WITHOUT_DISPLAY();                    \
    if (!std::getenv("QUILLORA_TEST_DESKTOP")) \
    GTEST_SKIP() << "needs the window manager and compositor of tests/support/with-services --desktop"

namespace quillora::test {

// Runs the main loop until `done` holds or `timeout` passes; answers `done()`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));

struct Harness {
    app::CommandTable commands;
    std::unique_ptr<platform::gtk::GtkShell> shell;
    std::optional<app::Responder> later;  // a command answered later by the test
    std::optional<common::JsonValue> results;
    std::mutex m;  // guards `got`
    std::vector<common::JsonValue> got;

    // `extra_pages`: path ("/test.html") to body, served before the page set.
    explicit Harness(std::map<std::string, std::string> extra_pages = {});

    // Registers each command of `answers` (name to JSON answer) to answer so.
    void answer_with(const std::map<std::string, std::string>& answers);
};

// The main window's start commands for an onboarded user of the on-device
// engine with its model downloaded and an empty history; a test overrides or
// adds entries before answer_with().
std::map<std::string, std::string> onboarded_start_answers();

}  // namespace quillora::test
