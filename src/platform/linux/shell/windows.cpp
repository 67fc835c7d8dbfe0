// The GTK shell's windows: made from their specs, shown, hidden, placed and
// dragged, and the overlay's transparency and empty input shape.
#include "platform/linux/shell/shell_impl.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillora::platform::gtk {

namespace {

// Logical pixels. The band's centre is the window's, to within half a pixel.
void fit_view_to_band(ShellWindow& w, int window_width) {
    const PageBand& band = *w.spec.page_band;
    const int width =
        std::max(1, std::min(window_width,
                             static_cast<int>(std::lround(band.width_share * window_width)) + band.width_margin));
    gtk_widget_set_size_request(GTK_WIDGET(w.view), width, band.height);
    GtkWidget* layout = gtk_widget_get_parent(GTK_WIDGET(w.view));
    gtk_layout_move(GTK_LAYOUT(layout), GTK_WIDGET(w.view), std::max(0, (window_width - width) / 2), 0);
}

}  // namespace

void GtkShell::Impl::on_drag_message(WebKitUserContentManager*, gpointer, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    try {
        if (!w->widget || !Impl::shows_own_page(*w)) return;
        GdkWindow* gdk_window = gtk_widget_get_window(w->widget);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->widget));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!gdk_window || !pointer) return;
        // The message trails the press: when the button is already up again
        // (a quick click), there is nothing to drag.
        GdkModifierType buttons{};
        gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &buttons);
        if (!(buttons & GDK_BUTTON1_MASK)) return;
        int root_x = 0, root_y = 0;
        gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
        gtk_window_begin_move_drag(GTK_WINDOW(w->widget), GDK_BUTTON_PRIMARY, root_x, root_y,
                                   gtk_get_current_event_time());
    } catch (...) {
        log_failure("moving a window failed");
    }
}

void GtkShell::Impl::on_ready_message(WebKitUserContentManager*, gpointer, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    try {
        if (!w->held_until_ready || !Impl::shows_own_page(*w)) return;
        w->held_until_ready = false;
        if (w->held_bounds) w->shell->apply_bounds(*w, *std::exchange(w->held_bounds, std::nullopt));
        w->shell->apply_composited_state(*w);
    } catch (...) {
        log_failure("showing a window that is ready failed");
    }
}

gboolean GtkShell::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    try {
        auto& handler = w->shell->options.handlers.on_close_requested;
        return handler && handler(w->spec.label) ? TRUE : FALSE;
    } catch (...) {
        log_failure("a close request failed");
        return TRUE;
    }
}

void GtkShell::Impl::on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    w->widget = nullptr;
    w->view = nullptr;
}

gboolean GtkShell::Impl::on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

void GtkShell::Impl::apply_composited_state(ShellWindow& w) {
    if (!w.widget) return;
    GdkWindow* gdk_window = gtk_widget_get_window(w.widget);
    if (!gdk_window) return;  // applied again once realized
    // Without a compositing manager the X server cannot blend the window with
    // what lies beneath: the unpainted page would be an opaque sheet over the
    // whole monitor. The window then keeps an empty visible shape and shows
    // nothing until a compositor runs. So does a window whose page is not yet
    // ready: it draws all the same, unseen. Set through Xlib: GDK does not
    // apply an empty shape to a window that is not yet mapped.
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    ::Window xid = GDK_WINDOW_XID(gdk_window);
    if (gdk_screen_is_composited(gtk_widget_get_screen(w.widget)) && !w.held_until_ready) {
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    } else {
        XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    }
}

void GtkShell::Impl::on_realize_transparent(GtkWidget*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    try {
        w->shell->apply_composited_state(*w);
    } catch (...) {
        log_failure("shaping the overlay failed");
    }
}

void GtkShell::Impl::on_composited_changed(GdkScreen*, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    try {
        w->shell->apply_composited_state(*w);
    } catch (...) {
        log_failure("updating the overlay for the compositor failed");
    }
}

void GtkShell::create_window(const WindowSpec& spec) {
    if (impl_->windows.contains(spec.label)) throw ShellError("a window labelled `" + spec.label + "` already exists");
    auto w = std::make_unique<ShellWindow>();
    w->shell = impl_.get();
    w->spec = spec;

    GtkWidget* widget = gtk_window_new(spec.managed ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
    if (!widget) throw ShellError("could not create the window `" + spec.label + "`");
    w->widget = widget;
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, spec.size.width, spec.size.height);
    if (spec.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = spec.min_size->width;
        geometry.min_height = spec.min_size->height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.position) {
        gtk_window_move(window, spec.position->x, spec.position->y);
    } else {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_resizable(window, spec.resizable);
    gtk_window_set_decorated(window, spec.decorations);
    gtk_window_set_keep_above(window, spec.always_on_top);
    if (spec.all_workspaces) gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
    gtk_window_set_accept_focus(window, spec.focusable);
    gtk_window_set_focus_on_map(window, spec.focusable && spec.focused);
    if (impl_->default_icon) gtk_window_set_icon(window, impl_->default_icon);

    impl_->create_view(*w);

    if (spec.transparent) {
        GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
        if (rgba) gtk_widget_set_visual(widget, rgba);
        gtk_widget_set_app_paintable(widget, TRUE);
        g_signal_connect(widget, "draw", G_CALLBACK(&Impl::on_draw_transparent), w.get());
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(w->view, &clear);
        g_signal_connect(gtk_widget_get_screen(widget), "composited-changed", G_CALLBACK(&Impl::on_composited_changed),
                         w.get());
        g_signal_connect_after(widget, "realize", G_CALLBACK(&Impl::on_realize_transparent), w.get());
    }

    g_signal_connect(widget, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
    g_signal_connect(widget, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());
    GtkWidget* content = GTK_WIDGET(w->view);
    if (spec.page_band) {
        // Compositing managers that draw a window smaller than the screen as
        // if it were opaque exist (xcompmgr), so the window itself keeps its
        // full size; its view alone is kept to the band.
        // A layout asks for no size of its own: a window that is not
        // resizable takes its content's natural size, and a view's is the
        // width its page was last laid out at, which may be a wider
        // monitor's band.
        content = gtk_layout_new(nullptr, nullptr);
        gtk_layout_put(GTK_LAYOUT(content), GTK_WIDGET(w->view), 0, 0);
        fit_view_to_band(*w, spec.size.width);
        gtk_widget_show(content);
    }
    gtk_container_add(GTK_CONTAINER(widget), content);
    gtk_widget_show(GTK_WIDGET(w->view));

    impl_->load_page(*w);
    if (spec.visible) gtk_widget_show(widget);
    impl_->windows.emplace(spec.label, std::move(w));
}

bool GtkShell::has_window(std::string_view label) const {
    return impl_->find(label) != nullptr;
}

void GtkShell::set_ignore_mouse(std::string_view label, bool ignore) {
    ShellWindow* w = impl_->find(label);
    if (!w) throw ShellError("no window labelled `" + std::string(label) + "`");
    w->ignore_mouse = ignore;
    if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(w->widget, empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(w->widget, nullptr);
    }
}

void GtkShell::show_window(std::string_view label) {
    Impl* impl = impl_.get();
    impl_->post([impl, label = std::string(label)] {
        ShellWindow* w = impl->find(label);
        if (!w) return;
        GtkWindow* window = GTK_WINDOW(w->widget);
        gtk_widget_show(w->widget);
        gtk_window_deiconify(window);
        gtk_window_present(window);
    });
}

void GtkShell::hide_window(std::string_view label) {
    Impl* impl = impl_.get();
    impl_->post([impl, label = std::string(label)] {
        if (ShellWindow* w = impl->find(label)) gtk_widget_hide(w->widget);
    });
}

void GtkShell::Impl::apply_bounds(ShellWindow& w, const Bounds& b) {
    // The caller speaks physical pixels; GTK positions in logical ones.
    int scale = std::max(1, gtk_widget_get_scale_factor(w.widget));
    GtkWindow* window = GTK_WINDOW(w.widget);
    gtk_window_move(window, b.x / scale, b.y / scale);
    if (w.spec.page_band) fit_view_to_band(w, b.width / scale);
    if (!w.spec.resizable) gtk_widget_set_size_request(w.widget, b.width / scale, b.height / scale);
    gtk_window_resize(window, std::max(1, b.width / scale), std::max(1, b.height / scale));
    // No window manager keeps an unmanaged window on top: windows raised
    // since it was mapped may cover it.
    if (!w.spec.managed) {
        if (GdkWindow* gdk_window = gtk_widget_get_window(w.widget)) gdk_window_raise(gdk_window);
    }
}

void GtkShell::set_window_bounds(std::string_view label, int x, int y, int width, int height) {
    Impl* impl = impl_.get();
    impl_->post([impl, label = std::string(label), x, y, width, height] {
        ShellWindow* w = impl->find(label);
        if (!w) return;
        // A window held off the screen takes its place once ready: the page
        // drew at another size meanwhile, so whatever it drew is gone then
        // (see the drawing without compositing, page_bridge.cpp).
        if (w->held_until_ready) {
            w->held_bounds = Bounds{x, y, width, height};
            return;
        }
        impl->apply_bounds(*w, Bounds{x, y, width, height});
    });
}

unsigned long GtkShell::x11_window(std::string_view label) {
    ShellWindow* w = impl_->find(label);
    if (!w) return 0;
    gtk_widget_realize(w->widget);
    GdkWindow* gdk_window = gtk_widget_get_window(w->widget);
    return gdk_window ? gdk_x11_window_get_xid(gdk_window) : 0;
}

bool GtkShell::window_visible(std::string_view label) const {
    ShellWindow* w = impl_->find(label);
    return w && gtk_widget_get_visible(w->widget);
}

}  // namespace quillora::platform::gtk
