#pragma once
// The real program inside a desktop test's own binary, so that the test
// starts the very code it links: main runs run_as_program when the first
// argument is "--program", the tests otherwise.

#include <filesystem>

namespace quillora::test {

// The build's start-up with no account backend and no update settings, the
// on-device engine's model repository unreachable; SIGUSR1 activates the tray
// menu's Quit, for a desktop that shows no tray icon to click.
[[noreturn]] void run_as_program(int argc, char** argv);

// The running test's own executable.
std::filesystem::path self_path();

}  // namespace quillora::test
