// The GTK shell's tray icon (an AppIndicator, or the X tray where no
// StatusNotifier host runs) and its menu.
#include "platform/linux/shell/shell_impl.h"

#include "common/files.h"
#include "common/log.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quillora::platform::gtk {
namespace {

constexpr const char* kTrayIconName = "quillora-tray";

// ---- The X tray fallback ----
//
// Without a StatusNotifier host the indicator shows an X tray icon instead (a
// GtkStatusIcon), which it names right after creating it. Naming a status icon
// that is already shown hides, unrealizes and shows again the icon's window
// while the X tray is embedding it: under a tray that embeds at once (fluxbox)
// GDK then thaws the window's updates once more than it froze them, and prints
// a Gdk-CRITICAL at every start. This indicator builds the same icon without a
// name, which only orders the icons in some trays.

struct QuilloraIndicator {
    AppIndicator parent;
};

struct QuilloraIndicatorClass {
    AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon is the X tray's only GTK 3 interface

void update_tray_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
    // Icons are found by name, as the indicator finds them: in its folder too.
    if (const char* folder = app_indicator_get_icon_theme_path(indicator)) {
        GtkIconTheme* theme = gtk_icon_theme_get_default();
        gchar** path = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &path, &count);
        bool known = false;
        for (gint i = 0; i < count && !known; ++i) known = g_strcmp0(path[i], folder) == 0;
        g_strfreev(path);
        if (!known) gtk_icon_theme_append_search_path(theme, folder);
    }
    const AppIndicatorStatus status = app_indicator_get_status(indicator);
    const char* name = status == APP_INDICATOR_STATUS_ATTENTION ? app_indicator_get_attention_icon(indicator)
                                                                : app_indicator_get_icon(indicator);
    if (name && *name) gtk_status_icon_set_from_icon_name(icon, name);
    gtk_status_icon_set_visible(icon, status != APP_INDICATOR_STATUS_PASSIVE);
}

void on_indicator_status(AppIndicator* indicator, const gchar*, gpointer icon) {
    update_tray_icon(indicator, GTK_STATUS_ICON(icon));
}

void on_indicator_icon(AppIndicator* indicator, gpointer icon) {
    update_tray_icon(indicator, GTK_STATUS_ICON(icon));
}

void pop_up_tray_menu(AppIndicator* indicator) {
    if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

GtkStatusIcon* tray_fallback(AppIndicator* indicator) {
    GtkStatusIcon* icon = gtk_status_icon_new();
    gtk_status_icon_set_title(icon, app_indicator_get_title(indicator));
    update_tray_icon(indicator, icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(on_indicator_status), icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(on_indicator_icon), icon);
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ATTENTION_ICON, G_CALLBACK(on_indicator_icon), icon);
    g_signal_connect_swapped(icon, "activate", G_CALLBACK(pop_up_tray_menu), indicator);
    g_signal_connect_swapped(icon, "popup-menu", G_CALLBACK(pop_up_tray_menu), indicator);
    return icon;
}

// A StatusNotifier host came up after all: the indicator shows there instead.
void tray_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    g_signal_handlers_disconnect_by_data(indicator, icon);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(QuilloraIndicator, quillora_indicator, APP_INDICATOR_TYPE)

void quillora_indicator_class_init(QuilloraIndicatorClass* klass) {
    klass->parent_class.fallback = tray_fallback;
    klass->parent_class.unfallback = tray_unfallback;
}

void quillora_indicator_init(QuilloraIndicator*) {}

// As app_indicator_new, of the type above. The category goes by its name, as
// app_indicator_new passes APP_INDICATOR_CATEGORY_APPLICATION_STATUS.
AppIndicator* new_indicator(const std::string& id) {
    return static_cast<AppIndicator*>(g_object_new(quillora_indicator_get_type(), "id", id.c_str(), "category",
                                                   "ApplicationStatus", "icon-name", "", nullptr));
}

}  // namespace

void GtkShell::Impl::on_tray_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillora-id"));
        if (id && self->options.handlers.on_tray_item) self->options.handlers.on_tray_item(id);
    } catch (...) {
        log_failure("a tray menu item failed");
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
    AppIndicator* indicator = new_indicator(indicator_id);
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

}  // namespace quillora::platform::gtk
