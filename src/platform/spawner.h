#pragma once
// Starting helper programs (the file manager, the sound settings) the way a
// desktop program should: no shell, each value one argument, the program
// found on PATH, and the child reaped in the background so that none is left
// as a zombie. The commands never wait for these children.

#include <string>
#include <vector>

namespace quillora::platform {

class Spawner {
public:
    virtual ~Spawner() = default;
    // Starts argv[0] (looked up on PATH) with `argv` as its arguments and the
    // standard handles of this process. Returns once the program runs; throws
    // common::OsError when it could not be started (not found, not
    // executable). Safe from any thread.
    virtual void spawn(const std::vector<std::string>& argv) = 0;
};

}  // namespace quillora::platform
