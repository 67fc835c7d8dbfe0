// Text a page copies, handed from GTK's clipboard to the program's own
// clipboard holder.
#include "platform/linux/shell/shell_impl.h"

namespace quillora::platform::gtk {

void GtkShell::Impl::on_clipboard_owner_change(GtkClipboard* clipboard, GdkEvent* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    try {
        // GTK owns the clipboard through a window of its own when a page has
        // copied; every other owner is left alone.
        GdkWindow* owner = gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard),
                                                               GDK_SELECTION_CLIPBOARD);
        gpointer widget = nullptr;
        if (owner) gdk_window_get_user_data(owner, &widget);
        if (!widget || !self->copy_holder) return;
        // The copy's stamp lets the holder leave a later copy by anyone alone.
        struct Handover {
            std::shared_ptr<Clipboard> holder;
            std::uint32_t copied_at;
        };
        auto* handover = new Handover{self->copy_holder, event ? event->owner_change.selection_time : 0};
        // Our own selection is converted in this process, at once; the
        // callback runs exactly once, with null when there is no text.
        gtk_clipboard_request_text(
            clipboard,
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<Handover> handover(static_cast<Handover*>(data));
                if (!text) return;
                try {
                    // Queued, never waited for: the holder may be reading
                    // this very copy from this loop at the moment. Handed
                    // over from this thread, copies keep their order.
                    handover->holder->take_over(text, handover->copied_at);
                } catch (...) {
                    log_failure("the copied text stays with the window");
                }
            },
            handover);
    } catch (...) {
        log_failure("taking over a copied text failed");
    }
}

void GtkShell::hand_copies_to(std::shared_ptr<Clipboard> clipboard) {
    // Connected exactly while there is a holder.
    GtkClipboard* gtk_clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard && !impl_->owner_change_handler) {
        impl_->owner_change_handler = g_signal_connect(gtk_clipboard, "owner-change",
                                                       G_CALLBACK(&Impl::on_clipboard_owner_change), impl_.get());
    } else if (!clipboard && impl_->owner_change_handler) {
        g_signal_handler_disconnect(gtk_clipboard, impl_->owner_change_handler);
        impl_->owner_change_handler = 0;
    }
    impl_->copy_holder = std::move(clipboard);
}

}  // namespace quillora::platform::gtk
