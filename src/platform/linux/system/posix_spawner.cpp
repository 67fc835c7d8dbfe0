/*
 * Forwards each spawn request unchanged to common::start_program.
 */
#include "platform/linux/system/posix_spawner.h"

#include "common/process.h"

namespace quillora::platform::posix {

void PosixSpawner::spawn(const std::vector<std::string>& argv) { common::start_program(argv); }

}  // namespace quillora::platform::posix
