#include "auth/google_browser.h"

#include "common/error.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillora::auth {
namespace {

constexpr std::string_view failure_prefix = "Couldn't open the browser: ";

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

void XdgOpener::open(const std::string& url) {
    SpawnActions actions;
    // The program needs no input; it keeps our output streams for its own
    // diagnostics.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    // The child starts with no signal blocked and SIGPIPE at its default,
    // whatever this process set for its own threads.
    SpawnAttributes attributes;
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &pipe);
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string program = program_;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
    if (error != 0) throw std::runtime_error(std::string(failure_prefix) + common::os_error_text(error));

    // One thread waits for the program whatever happens, so it never stays
    // behind as a zombie; this call only waits for the first moments.
    auto ended = std::make_shared<std::promise<int>>();
    auto status = ended->get_future();
    std::thread([pid, ended] {
        int wstatus = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &wstatus, 0);
        } while (r < 0 && errno == EINTR);
        ended->set_value(r < 0 ? 0 : wstatus);  // not ours to wait for: nothing to report
    }).detach();
    if (status.wait_for(grace_) != std::future_status::ready) return;
    const int wstatus = status.get();
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return;
    if (WIFSIGNALED(wstatus))
        throw std::runtime_error(std::string(failure_prefix) + program_ + " was ended by signal " +
                                 std::to_string(WTERMSIG(wstatus)));
    throw std::runtime_error(std::string(failure_prefix) + program_ + " exited with status " +
                             std::to_string(WEXITSTATUS(wstatus)));
}

}  // namespace quillora::auth
