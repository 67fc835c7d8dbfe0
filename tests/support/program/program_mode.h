#pragma once
// The real program inside a desktop test's own binary, so that the test
// starts the very code it links.

#include "support/program/program_run.h"

#include <filesystem>
#include <memory>

namespace quillora::test {

// The main of such a binary. With "--program" first, the program: the
// build's start-up with no account backend and no update settings, the
// on-device engine's model repository unreachable; SIGUSR1 activates the tray
// menu's Quit, for a desktop that shows no tray icon to click. Otherwise the
// tests.
int program_or_tests(int argc, char** argv);

// Writes the settings of an onboarded user of the on-device engine (the
// `base` model, the default dictation key) into the program's data folder
// under `home`; answers the folder where the model file goes, made.
std::filesystem::path onboard_local_user(const std::filesystem::path& home);

// Starts the running test's own executable as the program started at login
// (`--program --autostart`), with `home` as its home and its output in
// program.log there.
std::unique_ptr<ProgramRun> start_program_at_login(const std::filesystem::path& home);

}  // namespace quillora::test
