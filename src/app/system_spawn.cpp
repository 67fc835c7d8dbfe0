#include "app/system_spawn.h"

#include "common/error.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillora::app {

namespace {

// posix_spawnattr_t with its destroy on every path.
class SpawnAttributes {
public:
    SpawnAttributes() {
        if (const int rc = posix_spawnattr_init(&attr_); rc != 0) throw common::OsError(rc);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

}  // namespace

pid_t spawn_reaped(const std::vector<std::string>& argv) {
    if (argv.empty()) throw common::OsError(EINVAL);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Threads of this program may block signals, and a program that ignores
    // SIGPIPE would pass that on through exec; the child starts clean.
    SpawnAttributes attr;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attr.get(), &empty);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Only the standard handles go to the child: a file manager that outlives
    // this program must not keep its sockets and files open.
    posix_spawn_file_actions_t actions;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) throw common::OsError(rc);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, attr.get(), args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw common::OsError(rc);

    // The child may outlive the command by far (a file manager); only its
    // exit status is collected here.
    try {
        std::thread([pid] {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until this program ends;
        // it was started, so the start still counts.
    }
    return pid;
}

void PosixSpawner::spawn(const std::vector<std::string>& argv) { spawn_reaped(argv); }

}  // namespace quillora::app
