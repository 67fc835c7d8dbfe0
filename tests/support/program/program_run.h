#pragma once
// The real program started as a user would, for the tests that run it whole:
// a home of its own, a process group of its own (its web processes go with
// it), its output kept in a file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora::test {

// Asks `done` every 50 ms until it answers true or `limit` has passed; its
// last answer.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

class ProgramRun {
public:
    // Starts `program` with `args` and the test's environment, except that
    // HOME is `home` and XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
    // XDG_RUNTIME_DIR (mode 0700, made here) are its data, config, cache and
    // runtime folders. Standard output and error go to `log`.
    ProgramRun(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& home,
               const std::filesystem::path& log);
    // Ends the whole process group, if the program still runs.
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    bool started() const { return pid_ > 0; }
    // The program's process id, also the id of its process group.
    pid_t pid() const { return pid_; }
    bool running();
    // The exit code once the program ends within `limit` (128 + the signal
    // when a signal ended it); nothing while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // Waits until the whole group (the program and its web processes) has
    // used less than 3 % of one core for two seconds in a row: started, its
    // pages loaded and drawn, at rest as a person finds it. False when that
    // did not come within `limit`.
    bool wait_for_rest(std::chrono::seconds limit);
    // Ends the program's own process at once, as a crash would, leaving the
    // rest of its group to end by itself.
    void crash();
    std::string output() const;

private:
    bool reap(int options);

    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace quillora::test
