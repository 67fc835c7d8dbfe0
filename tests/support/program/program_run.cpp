#include "support/program/program_run.h"

#include "common/files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

extern char** environ;

namespace quillora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& args, const fs::path& home,
                       const fs::path& log)
    : log_(log) {
    const fs::path runtime = home / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_DATA_HOME=") ||
            entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("XDG_CACHE_HOME=") ||
            entry.starts_with("XDG_RUNTIME_DIR="))
            continue;
        env_text.push_back(std::move(entry));
    }
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env_text.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env_text.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

ProgramRun::~ProgramRun() {
    if (pid_ <= 0) return;
    // The group outlives its leader: web processes may still be ending.
    ::kill(-pid_, SIGKILL);
    if (!exit_code_) ::waitpid(pid_, nullptr, 0);
}

bool ProgramRun::reap(int options) {
    if (exit_code_) return true;
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, options) != pid_) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool ProgramRun::running() { return pid_ > 0 && !reap(WNOHANG); }

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds limit) {
    wait_for([this] { return reap(WNOHANG); }, limit);
    return exit_code_;
}

void ProgramRun::crash() {
    if (pid_ <= 0 || exit_code_) return;
    ::kill(pid_, SIGKILL);
    reap(0);
}

std::string ProgramRun::output() const {
    auto text = common::read_file(log_);
    return text ? *text : "";
}

}  // namespace quillora::test
