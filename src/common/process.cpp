#include "common/process.h"

#include "common/error.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace quillora::common {

namespace {

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (const int rc = posix_spawnattr_init(&attr_); rc != 0) throw OsError(rc);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class SpawnActions {
public:
    SpawnActions() {
        if (const int rc = posix_spawn_file_actions_init(&actions_); rc != 0) throw OsError(rc);
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

}  // namespace

StartedProgram start_program(const std::vector<std::string>& argv) {
    if (argv.empty()) throw OsError(EINVAL);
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

    // The program needs no input, and only the standard handles go to it: a
    // file manager that outlives this program must not keep its sockets and
    // files open.
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    pid_t pid = 0;
    if (const int rc = posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ); rc != 0)
        throw OsError(rc);

    // One thread waits for the child whatever happens, so it never stays
    // behind as a zombie; the caller decides whether to wait for the status.
    auto ended = std::make_shared<std::promise<int>>();
    StartedProgram started{pid, ended->get_future().share()};
    try {
        std::thread([pid, ended] {
            int status = 0;
            pid_t r;
            do {
                r = ::waitpid(pid, &status, 0);
            } while (r < 0 && errno == EINTR);
            ended->set_value(r < 0 ? 0 : status);
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the child stays a zombie until this program ends;
        // it was started, so the start still counts.
        ended->set_value(0);
    }
    return started;
}

}  // namespace quillora::common
