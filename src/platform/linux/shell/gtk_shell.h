#pragma once
// The GTK 3 / WebKitGTK 4.1 shell, with a second face for the desktop tests:
// the tray menu as built, choosing an item through the real menu widget, and
// the X window of a window label.

#include "platform/shell.h"

#include <memory>
#include <string_view>
#include <vector>

namespace quillora::platform::gtk {

class GtkShell : public Shell {
public:
    explicit GtkShell(ShellOptions options);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    void emit_to(std::string_view window, std::string_view event, std::string payload_json) override;
    void emit_all(std::string_view event, std::string payload_json) override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void set_window_bounds(std::string_view label, int x, int y, int width, int height) override;

    void create_window(const WindowSpec& spec) override;
    bool has_window(std::string_view label) const override;
    void set_ignore_mouse(std::string_view label, bool ignore) override;
    void create_tray(const TraySpec& spec) override;
    void hand_copies_to(std::shared_ptr<Clipboard> clipboard) override;
    int run() override;
    void quit(int code) override;
    void post(std::function<void()> task) override;

    // ---- Test face (loop thread) ----
    // The tray menu's items as the menu widgets hold them; empty without a tray.
    std::vector<TrayItem> tray_menu() const;
    // Activates the menu item `id` as a click would.
    void activate_tray_item(std::string_view id);
    // The X window id of the window (realizing it if needed); 0 when unknown.
    unsigned long x11_window(std::string_view label);
    // Whether the window is shown (mapped by GTK).
    bool window_visible(std::string_view label) const;
    // The address of the document in the window's webview; empty when unknown.
    std::string window_uri(std::string_view label) const;
    // Whether the window's webview may composite its page through OpenGL.
    bool composites_pages(std::string_view label) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillora::platform::gtk
