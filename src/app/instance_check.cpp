/*
 * Decides at start whether this process becomes the one running copy. It tries the claim first;
 * when another copy holds it, a login start leaves that copy alone, and any other start keeps
 * asking it to show itself, trying the claim again between requests. Any exception ends the check
 * with what it had learned so far.
 */
#include "app/instance_check.h"

#include "common/error.h"
#include "common/log.h"

#include <exception>

namespace quillora::app {

namespace {
constexpr std::chrono::milliseconds retry_pause{50};
constexpr int retries = 40;  // 2 s
}  // namespace

InstanceCheck check_single_instance(platform::SingleInstance& instance, bool autostart,
                                    const std::function<void(std::chrono::milliseconds)>& sleep) {
    InstanceCheck check;
    try {
        check.claim = instance.claim();
        if (check.claim) return check;
        check.already_running = true;
        if (autostart) return check;
        // The loop stops as soon as the other copy accepts a request; each refused request costs
        // one pause and one more claim attempt.
        for (int attempt = 0; attempt < retries && !instance.ask_to_show(); ++attempt) {
            sleep(retry_pause);
            // A copy that was ending has gone: this one is the copy now.
            if ((check.claim = instance.claim())) {
                check.already_running = false;
                return check;
            }
        }
    } catch (...) {
        common::log_line("app", "could not check for another running copy: " +
                                    common::error_chain(std::current_exception()));
    }
    return check;
}

}  // namespace quillora::app
