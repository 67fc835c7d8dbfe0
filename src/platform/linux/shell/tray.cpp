#include "platform/linux/shell/shell_impl.h"

#include "common/files.h"
#include "common/log.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quillora::platform::gtk {
namespace {

constexpr const char* kTrayIconName = "quillora-tray";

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
