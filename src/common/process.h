#pragma once
// Starting helper programs (a browser, the file manager, the sound settings)
// the way a desktop program should: no shell, each value one argument, the
// program found on PATH, a clean start, and the child reaped in the
// background so that none is left as a zombie.

#include <future>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillora::common {

struct StartedProgram {
    pid_t pid = 0;
    // The wait status once the program has ended (0 when it could not be
    // waited for). Callers may wait on it with a deadline or drop it.
    std::shared_future<int> wait_status;
};

// Starts argv[0] (looked up on PATH when it has no "/") with `argv` as its
// arguments. The child gets standard input from /dev/null, this process's
// standard output and error and no other descriptor, an empty signal mask and
// SIGPIPE at its default. Throws OsError when it could not be started (not
// found, not executable). Safe from any thread.
StartedProgram start_program(const std::vector<std::string>& argv);

}  // namespace quillora::common
