/*
 * Spawns a program in a process group of its own, with a private home and XDG folders. It tracks
 * the program's end through waitpid and measures the whole group's CPU use from /proc. reap stores
 * the exit code in exit_code_. running, wait_exit, crash and the destructor all check that field
 * first, so the child is waited on at most once.
 */
#include "support/program/program_run.h"

#include "common/files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace quillora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// done is asked once more after the deadline, so a condition that became true during the last
// sleep still counts; a zero limit gives exactly one check.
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

    // Inherited HOME and XDG entries are dropped so that the ones appended below are the only
    // copies the child sees.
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
    // env and argv point into env_text and argv_text, which must stay alive and unchanged until
    // posix_spawn returns.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The log is opened as descriptor 1 and then duplicated onto 2; the dup2 must come after the
    // open, so stdout and stderr share one truncated file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 makes the child the leader of a new group whose id equals its pid, which
    // lets kill(-pid_) reach every process it starts.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // posix_spawn returns an error number rather than setting errno; pid_ of -1 makes started()
    // false and the destructor, running and crash do nothing.
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

ProgramRun::~ProgramRun() {
    if (pid_ <= 0) return;
    // The group outlives its leader: web processes may still be ending.
    ::kill(-pid_, SIGKILL);
    // The child is collected only if reap has not already done so; after SIGKILL this blocking
    // wait ends promptly.
    if (!exit_code_) ::waitpid(pid_, nullptr, 0);
}

bool ProgramRun::reap(int options) {
    if (exit_code_) return true;
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, options) != pid_) return false;
    // For example, a child ended by SIGKILL (9) records 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

// Asking reaps as a side effect, so once the child has ended its exit code is kept for wait_exit.
bool ProgramRun::running() { return pid_ > 0 && !reap(WNOHANG); }

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds limit) {
    wait_for([this] { return reap(WNOHANG); }, limit);
    return exit_code_;
}

namespace {

// CPU seconds of every process of the group.
double group_cpu_seconds(pid_t group) {
    // Each numeric /proc entry's stat is split only after the last ')', since the command name may
    // contain spaces. The field after that paren is the state, so f[2] is the process group and
    // f[11] and f[12] are user and system time in clock ticks. A process that vanishes mid-scan
    // yields no ')' and is skipped.
    double total = 0;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c); })) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        if (f.size() < 13 || std::stol(f[2]) != group) continue;
        total += (std::stod(f[11]) + std::stod(f[12])) / ticks;
    }
    return total;
}

}  // namespace

bool ProgramRun::wait_for_rest(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int quiet = 0;
    double last = group_cpu_seconds(pid_);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
        const double now = group_cpu_seconds(pid_);
        // 0.015 CPU seconds per 500 ms sample is 3 % of one core; four quiet samples in a row make
        // two seconds, and any busy sample resets the count.
        quiet = now - last < 0.015 ? quiet + 1 : 0;
        last = now;
        if (quiet >= 4) return true;
    }
    return false;
}

void ProgramRun::crash() {
    if (pid_ <= 0 || exit_code_) return;
    ::kill(pid_, SIGKILL);
    reap(0);
}

std::string ProgramRun::output() const {
    auto text = common::read_file(log_);
    // A missing or unreadable log gives "".
    return text ? *text : "";
}

}  // namespace quillora::test
