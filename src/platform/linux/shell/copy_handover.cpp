#include "platform/linux/shell/shell_impl.h"

namespace quillora::platform::gtk {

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

void GtkShell::hand_copies_to(std::shared_ptr<Clipboard> clipboard) {
    if (!impl_->copy_holder) {
        g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change",
                         G_CALLBACK(&Impl::on_clipboard_owner_change), impl_.get());
    }
    impl_->copy_holder = std::move(clipboard);
}

}  // namespace quillora::platform::gtk
