#pragma once
// One running copy per user and display: what a start does before any window
// or service exists, when another copy may already run.

#include "platform/single_instance.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace quillora::app {

struct InstanceCheck {
    // Another copy runs: this start ends ("[app] Quillora is already running").
    bool already_running = false;
    // This copy's claim, kept for the life of the process; empty when another
    // copy runs or the check failed.
    std::unique_ptr<platform::InstanceClaim> claim;
};

// Claims the one copy. When another copy holds it, a start at login
// (`autostart`) leaves that copy alone; any other start asks it to show its
// main window, as the tray's "open" does. While the other copy takes no
// requests (it is starting, or ending) the request and the claim are tried
// again every 50 ms for up to 2 s. A failure is logged ("[app] could not check
// for another running copy: …"): when the claim could not be tried at all the
// start goes on, else it still counts as another copy running.
InstanceCheck check_single_instance(platform::SingleInstance& instance, bool autostart,
                                    const std::function<void(std::chrono::milliseconds)>& sleep =
                                        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });

}  // namespace quillora::app
