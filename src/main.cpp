// Process entry.
#include "app/run.h"
#include "app/shell_handlers.h"

int main(int argc, char** argv) {
    // Until the full start-up sequence exists, setup builds only the tray, the
    // click-through overlay and shows the main window.
    quillora::app::run(argc, argv, [](quillora::app::App& app) {
        quillora::app::create_main_tray(app.shell, app.config);
        quillora::app::make_overlay_click_through(app.shell);
        quillora::app::show_main_window(app.shell);
    });
}
