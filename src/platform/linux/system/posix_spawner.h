#pragma once
// The Spawner of the running program.

#include "platform/spawner.h"

namespace quillora::platform::posix {

// common::start_program, whose child gets only the standard handles, a clean
// signal state, and is reaped in the background.
class PosixSpawner : public Spawner {
public:
    void spawn(const std::vector<std::string>& argv) override;
};

}  // namespace quillora::platform::posix
