#include "platform/linux/shell/gtk_shell.h"

#include "common/error.h"
#include "common/files.h"
#include "common/log.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace quillora::platform::gtk {
namespace {

constexpr const char* kScheme = "app";
constexpr std::string_view kOrigin = "app://localhost";
constexpr const char* kMessageHandler = "quillora";
// Posted by the bridge module on a primary-button press on an element marked
// as a window-drag region; it carries no data and is not a command.
constexpr const char* kDragHandler = "quilloraDrag";
constexpr const char* kTrayIconName = "quillora-tray";

// The page side of event delivery. `event` and `payload` arrive as arguments
// (data); nothing of either becomes script text.
constexpr const char* kDeliverEvent =
    "const ipc = globalThis.__QUILLORA_IPC__; if (ipc) ipc.deliver(event, payload);";

void log_failure(std::string_view what) {
    common::log_line("shell", std::string(what) + ": " + common::error_chain(std::current_exception()));
}

// Runs `task` on the GLib main loop. GLib owns the callable on every path
// through the destroy-notify, so a task that never runs is still freed.
// Sources of one priority run in the order they were added. At idle priority
// a page that keeps redrawing starved command answers and events for good;
// high idle is above every drawing and timer source of GTK and WebKit, so a
// busy page cannot, while X events and I/O still come first (at the default
// priority a main window shown at start was never painted).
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

bool is_own_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == kOrigin || (u.starts_with(kOrigin) && u.size() > kOrigin.size() && u[kOrigin.size()] == '/');
}

bool is_external_web_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:");
}

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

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

// One page message waiting for its answer. Lives on the loop thread: its last
// owner may be a worker thread, so deletion is queued to the loop.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~PendingReply() {
        if (!answered_) webkit_script_message_reply_return_error_message(reply_, "The command gave no answer");
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(const std::string& text) {
        if (answered_) return;
        answered_ = true;
        GBytes* bytes = g_bytes_new(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
};

}  // namespace

struct ShellWindow {
    GtkShell::Impl* shell = nullptr;
    WindowSpec spec;
    GtkWidget* widget = nullptr;  // the GtkWindow; null once destroyed
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool ignore_mouse = false;
};

struct GtkShell::Impl {
    ShellOptions options;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
    AppIndicator* indicator = nullptr;
    GtkWidget* tray_menu = nullptr;
    std::shared_ptr<Clipboard> copy_holder;  // takes what the pages copy
    GdkPixbuf* default_icon = nullptr;
    // Cleared when the shell goes away, so tasks still queued do nothing.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    // Runs `task` on the loop unless the shell is gone by then.
    void post(std::function<void()> task) {
        post_to_loop([alive = alive, task = std::move(task)] {
            if (alive->load()) task();
        });
    }

    ShellWindow* find(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() || !it->second->widget ? nullptr : it->second.get();
    }

    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
    static void on_drag_message(WebKitUserContentManager*, gpointer value, gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer);
    static void on_composited_changed(GdkScreen* screen, gpointer data);
    static void on_realize_transparent(GtkWidget*, gpointer data);
    static void on_tray_activate(GtkMenuItem* item, gpointer data);
    static void on_clipboard_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data);

    void deliver(ShellWindow& w, const std::string& event, const std::string& payload);
    void apply_composited_state(ShellWindow& w);
};

void GtkShell::Impl::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
        const char* path = webkit_uri_scheme_request_get_path(request);
        std::optional<PageAsset> asset;
        if (path && self->options.assets) asset = self->options.assets(path);
        guint status = asset ? 200 : 404;
        std::string body = asset ? std::move(asset->body) : std::string();
        std::string type = asset ? asset->content_type : std::string("text/plain; charset=utf-8");

        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, status, nullptr);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    } catch (...) {
        log_failure("serving a page file failed");
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "page file unavailable");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

gboolean GtkShell::Impl::on_page_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    try {
        // Only our own pages may reach the program. Navigation away from the
        // app:// origin is refused, so this holds for every frame too.
        if (!w->view || !is_own_uri(webkit_web_view_get_uri(w->view))) {
            webkit_script_message_reply_return_error_message(reply, "Commands are accepted only from the application's own pages");
            return TRUE;
        }
        if (!jsc_value_is_string(value)) {
            webkit_script_message_reply_return_error_message(reply, "A command message must be text");
            return TRUE;
        }
        char* text = jsc_value_to_string(value);
        std::string message(text ? text : "");
        g_free(text);

        Impl* shell = w->shell;
        auto* raw = new PendingReply(reply, jsc_value_get_context(value));
        std::shared_ptr<PendingReply> pending(raw, [alive = shell->alive](PendingReply* p) {
            post_to_loop([p, alive] {
                // Without the shell the loop is gone; the reply dies with the process.
                if (alive->load()) delete p;
            });
        });
        // The answer may come from any thread, even after the shell is gone.
        MessageReply answer = [alive = shell->alive, pending](std::string reply_text) {
            post_to_loop([alive, pending, reply_text = std::move(reply_text)] {
                if (alive->load()) pending->answer(reply_text);
            });
        };
        // Without a handler the reply is dropped unanswered, which rejects the call.
        if (shell->options.handlers.on_page_message)
            shell->options.handlers.on_page_message(w->spec.label, std::move(message), std::move(answer));
    } catch (...) {
        log_failure("a page message failed");
    }
    return TRUE;
}

void GtkShell::Impl::on_drag_message(WebKitUserContentManager*, gpointer, gpointer data) {
    auto* w = static_cast<ShellWindow*>(data);
    try {
        if (!w->widget || !w->view || !is_own_uri(webkit_web_view_get_uri(w->view))) return;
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

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    try {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            webkit_policy_decision_ignore(decision);
            // A link that asks for a new window opens in the user's browser;
            // no page ever gets a second webview.
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && is_external_web_uri(uri)) {
                GError* error = nullptr;
                if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
                    common::log_line("shell", std::string("could not open a link: ") + (error ? error->message : "unknown error"));
                    if (error) g_error_free(error);
                }
            } else {
                common::log_line("shell", "refused to leave the application's pages");
            }
            return TRUE;
        }
    } catch (...) {
        log_failure("a navigation decision failed");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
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
    // nothing until a compositor runs. Set through Xlib: GDK does not apply an
    // empty shape to a window that is not yet mapped.
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    ::Window xid = GDK_WINDOW_XID(gdk_window);
    if (gdk_screen_is_composited(gtk_widget_get_screen(w.widget))) {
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

void GtkShell::Impl::on_tray_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillora-id"));
        if (id && self->options.handlers.on_tray_item) self->options.handlers.on_tray_item(id);
    } catch (...) {
        log_failure("a tray menu item failed");
    }
}

void GtkShell::Impl::on_clipboard_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
        // GTK owns the clipboard through a window of its own when a page has
        // copied; every other owner is left alone.
        GdkWindow* owner = gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard),
                                                               GDK_SELECTION_CLIPBOARD);
        gpointer widget = nullptr;
        if (owner) gdk_window_get_user_data(owner, &widget);
        if (!widget || !self->copy_holder) return;
        // Our own selection is converted in this process, at once; the
        // callback runs exactly once, with null when there is no text.
        auto* holder = new std::shared_ptr<Clipboard>(self->copy_holder);
        gtk_clipboard_request_text(
            clipboard,
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<std::shared_ptr<Clipboard>> holder(static_cast<std::shared_ptr<Clipboard>*>(data));
                if (!text) return;
                try {
                    // On this thread, so that copies are handed over in order.
                    (*holder)->set_text(text);
                } catch (...) {
                    log_failure("the copied text stays with the window");
                }
            },
            holder);
    } catch (...) {
        log_failure("taking over a copied text failed");
    }
}

void GtkShell::Impl::deliver(ShellWindow& w, const std::string& event, const std::string& payload) {
    if (!w.view) return;
    if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
        !g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
        common::log_line("shell", "dropped an event that is not UTF-8 text");
        return;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(w.view, kDeliverEvent, -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) throw ShellError("cannot open the X display");
    impl_->loop = g_main_loop_new(nullptr, FALSE);

    // A context of our own, so the app:// scheme belongs to this shell alone.
    // Ephemeral: the pages keep nothing (no cookies, web storage or caches),
    // so WebKit writes no folders of its own beside our data folder.
    impl_->web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(impl_->web_context, kScheme, &Impl::on_app_scheme, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    if (impl_->options.default_icon_png) {
        impl_->default_icon = pixbuf_from_png(*impl_->options.default_icon_png);
        if (impl_->default_icon) gtk_window_set_default_icon(impl_->default_icon);
    }
}

GtkShell::~GtkShell() {
    impl_->alive->store(false);
    if (impl_->copy_holder) g_signal_handlers_disconnect_by_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), impl_.get());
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

    w->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler, nullptr);
    g_signal_connect(w->content, "script-message-with-reply-received::quillora", G_CALLBACK(&Impl::on_page_message),
                     w.get());
    webkit_user_content_manager_register_script_message_handler(w->content, kDragHandler);
    g_signal_connect(w->content, "script-message-received::quilloraDrag", G_CALLBACK(&Impl::on_drag_message), w.get());

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                           "user-content-manager", w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());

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
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    std::string uri = std::string(kOrigin) + spec.page;
    webkit_web_view_load_uri(w->view, uri.c_str());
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

void GtkShell::create_tray(const TraySpec& spec) {
    if (impl_->indicator) throw ShellError("the tray icon exists already");
    // Without a session bus or a StatusNotifier host the indicator falls back
    // to the X tray, which may be missing too; the program runs on without a
    // visible icon. Its libraries' complaints become our own log lines.
    for (const char* domain : {"libayatana-appindicator", "LIBDBUSMENU-GLIB"}) {
        g_log_set_handler(
            domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
                common::log_line("shell", std::string("tray: ") + (message ? message : ""));
            },
            nullptr);
    }
    GtkWidget* menu = gtk_menu_new();
    if (!menu) throw ShellError("could not create the tray menu");
    for (const TrayItem& item : spec.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        if (!entry) {
            g_object_ref_sink(menu);
            g_object_unref(menu);
            throw ShellError("could not create the tray menu item `" + item.id + "`");
        }
        g_object_set_data_full(G_OBJECT(entry), "quillora-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(&Impl::on_tray_activate), impl_.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);

    std::string indicator_id = impl_->options.app_id.empty() ? spec.id : impl_->options.app_id + "." + spec.id;
    AppIndicator* indicator =
        app_indicator_new(indicator_id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        g_object_ref_sink(menu);
        g_object_unref(menu);
        throw ShellError("could not create the tray icon");
    }
    if (spec.icon_png) {
        // The indicator takes icons by name from a folder: one in the runtime
        // folder that the one-copy lock uses too, checked the same way, since
        // XDG_RUNTIME_DIR may be a folder other users can write.
        try {
            const uid_t uid = ::geteuid();
            const std::string app_id = impl_->options.app_id.empty() ? "quillora" : impl_->options.app_id;
            const std::filesystem::path runtime = common::runtime_folder(app_id, std::getenv("XDG_RUNTIME_DIR"), uid);
            const std::filesystem::path dir = common::private_folder(runtime / "icons", uid);
            common::write_file_atomic(dir / (std::string(kTrayIconName) + ".png"), *spec.icon_png, 0644,
                                      common::LinkAtName::replace);
            app_indicator_set_icon_theme_path(indicator, dir.c_str());
            app_indicator_set_icon_full(indicator, kTrayIconName, spec.tooltip.c_str());
        } catch (...) {
            // The menu still works without the picture; the program goes on.
            log_failure("could not store the tray icon");
        }
    }
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl_->indicator = indicator;
    impl_->tray_menu = menu;
}

void GtkShell::hand_copies_to(std::shared_ptr<Clipboard> clipboard) {
    if (!impl_->copy_holder) {
        g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
                         G_CALLBACK(&Impl::on_clipboard_owner_change), impl_.get());
    }
    impl_->copy_holder = std::move(clipboard);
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

void GtkShell::emit_to(std::string_view window, std::string_view event, std::string payload_json) {
    Impl* impl = impl_.get();
    impl_->post([impl, label = std::string(window), name = std::string(event), payload = std::move(payload_json)] {
        if (ShellWindow* w = impl->find(label)) impl->deliver(*w, name, payload);
    });
}

void GtkShell::emit_all(std::string_view event, std::string payload_json) {
    Impl* impl = impl_.get();
    impl_->post([impl, name = std::string(event), payload = std::move(payload_json)] {
        for (auto& [label, w] : impl->windows) {
            if (w->widget) impl->deliver(*w, name, payload);
        }
    });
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

void GtkShell::set_window_bounds(std::string_view label, int x, int y, int width, int height) {
    Impl* impl = impl_.get();
    impl_->post([impl, label = std::string(label), x, y, width, height] {
        ShellWindow* w = impl->find(label);
        if (!w) return;
        // The caller speaks physical pixels; GTK positions in logical ones.
        int scale = std::max(1, gtk_widget_get_scale_factor(w->widget));
        GtkWindow* window = GTK_WINDOW(w->widget);
        gtk_window_move(window, x / scale, y / scale);
        if (!w->spec.resizable) gtk_widget_set_size_request(w->widget, width / scale, height / scale);
        gtk_window_resize(window, std::max(1, width / scale), std::max(1, height / scale));
        // No window manager keeps an unmanaged window on top: windows raised
        // since it was mapped may cover it.
        if (!w->spec.managed) {
            if (GdkWindow* gdk_window = gtk_widget_get_window(w->widget)) gdk_window_raise(gdk_window);
        }
    });
}

std::vector<TrayItem> GtkShell::tray_menu() const {
    std::vector<TrayItem> items;
    if (!impl_->tray_menu) return items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->tray_menu));
    for (GList* it = children; it; it = it->next) {
        auto* item = GTK_MENU_ITEM(it->data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillora-id"));
        const char* text = gtk_menu_item_get_label(item);
        items.push_back({id ? id : "", text ? text : ""});
    }
    g_list_free(children);
    return items;
}

void GtkShell::activate_tray_item(std::string_view id) {
    if (!impl_->tray_menu) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->tray_menu));
    for (GList* it = children; it; it = it->next) {
        const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), "quillora-id"));
        if (item_id && id == item_id) {
            gtk_menu_item_activate(GTK_MENU_ITEM(it->data));
            break;
        }
    }
    g_list_free(children);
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

std::string GtkShell::window_uri(std::string_view label) const {
    ShellWindow* w = impl_->find(label);
    const char* uri = w && w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri ? uri : "";
}

}  // namespace quillora::platform::gtk

namespace quillora::platform {

std::unique_ptr<Shell> make_desktop_shell(ShellOptions options) {
    return std::make_unique<gtk::GtkShell>(std::move(options));
}

}  // namespace quillora::platform
