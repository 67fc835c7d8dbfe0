#pragma once
// What the files of the GTK shell share: the window record, the shell's own
// state and the loop helpers. Each concern has its file beside this one:
// gtk_shell.cpp (the loop and the shell's lifetime), windows.cpp (the windows
// and the overlay's transparency), page_bridge.cpp (the app:// page service,
// page commands and events, each webview's settings), tray.cpp (the tray icon
// and its menu), copy_handover.cpp (text the pages copy) and software_gl.cpp
// (whether the display's OpenGL is drawn in software). Loop thread
// throughout, but for post_to_loop().

#include "platform/linux/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::platform::gtk {

// Logs "[shell] <what>: <the current exception's chain>"; call inside a catch.
void log_failure(std::string_view what);

// Runs `task` on the GLib main loop, in order with every other posted task.
// Any thread.
void post_to_loop(std::function<void()> task);

// A window's place and size on the screen, in physical pixels.
struct Bounds {
    int x = 0, y = 0, width = 0, height = 0;
};

struct ShellWindow {
    GtkShell::Impl* shell = nullptr;
    WindowSpec spec;
    GtkWidget* widget = nullptr;  // the GtkWindow; null once destroyed
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool ignore_mouse = false;
    // Shows nothing until its page has said it is ready (see create_view).
    bool held_until_ready = false;
    std::optional<Bounds> held_bounds;  // given while held, applied once ready
};

struct GtkShell::Impl {
    ShellOptions options;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    WebKitWebContext* web_context = nullptr;
    // The display's OpenGL is drawn by the processor: the webviews paint
    // without accelerated compositing. Decided once, before the first view.
    bool software_gl = false;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
    AppIndicator* indicator = nullptr;
    GtkWidget* tray_menu = nullptr;
    std::shared_ptr<Clipboard> copy_holder;  // takes what the pages copy
    gulong owner_change_handler = 0;         // GTK's clipboard, while copy_holder is set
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

    // page_bridge.cpp
    void create_web_context();
    // The window's webview, its page messages wired, loading nothing yet.
    WebKitWebView* create_view(ShellWindow& w);
    void load_page(ShellWindow& w);
    void deliver(ShellWindow& w, const std::string& event, const std::string& payload);
    static bool shows_own_page(const ShellWindow& w);
    static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);

    // windows.cpp
    void apply_composited_state(ShellWindow& w);
    void apply_bounds(ShellWindow& w, const Bounds& b);
    static void on_drag_message(WebKitUserContentManager*, gpointer value, gpointer data);
    static void on_ready_message(WebKitUserContentManager*, gpointer value, gpointer data);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer);
    static void on_composited_changed(GdkScreen* screen, gpointer data);
    static void on_realize_transparent(GtkWidget*, gpointer data);

    // tray.cpp
    static void on_tray_activate(GtkMenuItem* item, gpointer data);

    // copy_handover.cpp
    static void on_clipboard_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data);
};

}  // namespace quillora::platform::gtk
