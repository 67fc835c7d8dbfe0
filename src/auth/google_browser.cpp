#include "auth/google_browser.h"

#include "common/error.h"
#include "common/process.h"

#include <sys/wait.h>

#include <future>
#include <stdexcept>

namespace quillora::auth {
namespace {

constexpr std::string_view failure_prefix = "Couldn't open the browser: ";

}  // namespace

void XdgOpener::open(const std::string& url) {
    common::StartedProgram started;
    try {
        started = common::start_program({program_, url});
    } catch (const common::OsError& e) {
        throw std::runtime_error(std::string(failure_prefix) + e.what());
    }
    // Only the first moments are waited for; a program still running then
    // (a browser) counts as opened and is reaped in the background.
    if (started.wait_status.wait_for(grace_) != std::future_status::ready) return;
    const int wstatus = started.wait_status.get();
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return;
    if (WIFSIGNALED(wstatus))
        throw std::runtime_error(std::string(failure_prefix) + program_ + " was ended by signal " +
                                 std::to_string(WTERMSIG(wstatus)));
    throw std::runtime_error(std::string(failure_prefix) + program_ + " exited with status " +
                             std::to_string(WEXITSTATUS(wstatus)));
}

}  // namespace quillora::auth
