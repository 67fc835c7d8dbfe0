/*
 * Starts a program from an argument vector through common::start_program.
 */
#include "app/system_spawn.h"

#include "common/process.h"

namespace quillora::app {

void PosixSpawner::spawn(const std::vector<std::string>& argv) { common::start_program(argv); }

}  // namespace quillora::app
