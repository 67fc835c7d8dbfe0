/*
 * Runs either the real program or the gtest suite from one binary, chosen by the first argument,
 * and prepares what a whole-program test needs. The shell factory given to run_program builds the
 * GTK shell and ties SIGUSR1 to the tray's quit item, so a test can end the program with a signal.
 * onboard_local_user writes the settings of an onboarded on-device user into the home's data
 * folder. start_program_at_login spawns this same executable with those arguments.
 */
#include "support/program/program_mode.h"

#include "app/startup.h"
#include "platform/linux/shell/gtk_shell.h"
#include "settings/settings.h"

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillora::test {

namespace {

[[noreturn]] void run_as_program(int argc, char** argv) {
    app::run_program(argc, argv, {"0.2.4", "", "", "", "", "http://127.0.0.1:9"},
                     [](platform::ShellOptions options) -> std::unique_ptr<platform::Shell> {
                         auto shell = std::make_unique<platform::gtk::GtkShell>(std::move(options));
                         // g_unix_signal_add delivers the signal through the GLib main loop, so
                         // the quit call runs on the loop's thread and not inside a signal
                         // handler.
                         g_unix_signal_add(
                             SIGUSR1,
                             [](gpointer s) -> gboolean {
                                 static_cast<platform::gtk::GtkShell*>(s)->activate_tray_item("quit");
                                 // G_SOURCE_REMOVE removes the watch, so only the first SIGUSR1
                                 // reaches the tray.
                                 return G_SOURCE_REMOVE;
                             },
                             shell.get());
                         return shell;
                     });
    // Should run_program ever come back, this exits with code 1 and runs no atexit handlers or
    // static destructors.
    std::_Exit(1);  // run_program does not return
}

}  // namespace

int program_or_tests(int argc, char** argv) {
    // The check comes before InitGoogleTest, so gtest never parses the program's own arguments.
    if (argc > 1 && std::string(argv[1]) == "--program") run_as_program(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

std::filesystem::path onboard_local_user(const std::filesystem::path& home) {
    const std::filesystem::path data = home / "data" / "com.marrowfen.app";
    std::filesystem::create_directories(data / "models");
    settings::Settings s;
    s.stt_provider = settings::SttProvider::local;
    s.local_model = "base";
    s.onboarded = true;
    settings::write_settings(data / "settings.json", s);
    return data / "models";
}

std::unique_ptr<ProgramRun> start_program_at_login(const std::filesystem::path& home) {
    // /proc/self/exe resolves to the running test binary, so the child is the same build and
    // enters run_as_program through program_or_tests.
    return std::make_unique<ProgramRun>(std::filesystem::read_symlink("/proc/self/exe"),
                                        std::vector<std::string>{"--program", "--autostart"}, home,
                                        home / "program.log");
}

}  // namespace quillora::test
