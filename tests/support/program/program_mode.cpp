#include "support/program/program_mode.h"

#include "app/startup.h"
#include "platform/linux/shell/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>
#include <memory>

namespace quillora::test {

void run_as_program(int argc, char** argv) {
    app::run_program(argc, argv, {"0.2.4", "", "", "", "", "http://127.0.0.1:9"},
                     [](platform::ShellOptions options) -> std::unique_ptr<platform::Shell> {
                         auto shell = std::make_unique<platform::gtk::GtkShell>(std::move(options));
                         g_unix_signal_add(
                             SIGUSR1,
                             [](gpointer s) -> gboolean {
                                 static_cast<platform::gtk::GtkShell*>(s)->activate_tray_item("quit");
                                 return G_SOURCE_REMOVE;
                             },
                             shell.get());
                         return shell;
                     });
    std::_Exit(1);  // run_program does not return
}

std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

}  // namespace quillora::test
