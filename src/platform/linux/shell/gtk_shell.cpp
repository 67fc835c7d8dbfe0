#include "platform/linux/shell/shell_impl.h"

#include "common/error.h"
#include "common/log.h"
#include "platform/linux/shell/software_gl.h"

#include <gdk/gdkx.h>

namespace quillora::platform::gtk {

namespace {

GdkPixbuf* pixbuf_from_png(const std::string& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

}  // namespace

void log_failure(std::string_view what) {
    common::log_line("shell", std::string(what) + ": " + common::error_chain(std::current_exception()));
}

// GLib owns the callable on every path through the destroy-notify, so a task
// that never runs is still freed. Sources of one priority run in the order
// they were added, which keeps posted tasks in call order. High idle sits
// above every drawing and timer source of GTK and WebKit, so a page that keeps
// redrawing cannot hold back command answers and events; it stays below X
// events, I/O and the default priority, whose layout and first paint of a
// newly shown window must not wait behind a stream of tasks.
void post_to_loop(std::function<void()> task) {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                log_failure("a queued task failed");
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) throw ShellError("cannot open the X display");
    impl_->loop = g_main_loop_new(nullptr, FALSE);

    impl_->software_gl = draws_gl_in_software(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()));
    if (impl_->software_gl) {
        common::log_line("shell", "OpenGL is drawn in software on this display: the windows paint without compositing");
        composite_lightly_in_software();
    }
    impl_->create_web_context();

    if (impl_->options.default_icon_png) {
        impl_->default_icon = pixbuf_from_png(*impl_->options.default_icon_png);
        if (impl_->default_icon) gtk_window_set_default_icon(impl_->default_icon);
    }
}

GtkShell::~GtkShell() {
    impl_->alive->store(false);
    // GTK's clipboard outlives the shell.
    if (impl_->owner_change_handler)
        g_signal_handler_disconnect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), impl_->owner_change_handler);
    for (auto& [label, w] : impl_->windows) {
        if (w->content) {
            g_signal_handlers_disconnect_by_data(w->content, w.get());
            g_object_unref(w->content);
        }
        if (w->widget) {
            // Disconnect first: the handlers point at the ShellWindow being freed.
            g_signal_handlers_disconnect_by_data(w->widget, w.get());
            g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(w->widget), w.get());
            if (w->view) g_signal_handlers_disconnect_by_data(w->view, w.get());
            gtk_widget_destroy(w->widget);
        }
    }
    impl_->windows.clear();
    if (impl_->indicator) g_object_unref(impl_->indicator);
    if (impl_->web_context) g_object_unref(impl_->web_context);
    if (impl_->default_icon) g_object_unref(impl_->default_icon);
    if (impl_->loop) g_main_loop_unref(impl_->loop);
}

int GtkShell::run() {
    g_main_loop_run(impl_->loop);
    return impl_->exit_code;
}

void GtkShell::quit(int code) {
    Impl* impl = impl_.get();
    impl_->post([impl, code] {
        impl->exit_code = code;
        g_main_loop_quit(impl->loop);
    });
}

void GtkShell::post(std::function<void()> task) {
    impl_->post(std::move(task));
}

}  // namespace quillora::platform::gtk

namespace quillora::platform {

std::unique_ptr<Shell> make_desktop_shell(ShellOptions options) {
    return std::make_unique<gtk::GtkShell>(std::move(options));
}

}  // namespace quillora::platform
