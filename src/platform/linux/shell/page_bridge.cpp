// The GTK shell's pages: the app:// page service, each webview and its
// settings, the commands pages invoke and the events they listen to.
#include "platform/linux/shell/shell_impl.h"

#include "common/log.h"

#include <optional>

namespace quillora::platform::gtk {

namespace {

constexpr const char* kScheme = "app";
constexpr std::string_view kOrigin = "app://localhost";
constexpr const char* kMessageHandler = "quillora";
// Posted by the bridge module on a primary-button press on an element marked
// as a window-drag region; it carries no data and is not a command.
constexpr const char* kDragHandler = "quilloraDrag";
// Posted by a page that the shell holds off the screen (it exists only for
// such a page) once the page is ready to be seen; no data, not a command.
constexpr const char* kReadyHandler = "quilloraReady";

// How often a page composited in software may move, a second.
constexpr const char* kMotionRateScript = "globalThis.__QUILLORA_MOTION_RATE__ = 20;";

// The page side of event delivery. `event` and `payload` arrive as arguments
// (data); nothing of either becomes script text.
constexpr const char* kDeliverEvent =
    "const ipc = globalThis.__QUILLORA_IPC__; if (ipc) ipc.deliver(event, payload);";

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

void GtkShell::Impl::create_web_context() {
    // A context of our own, so the app:// scheme belongs to this shell alone.
    // Ephemeral: the pages keep nothing (no cookies, web storage or caches),
    // so WebKit writes no folders of its own beside our data folder.
    web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(web_context, kScheme, &Impl::on_app_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

WebKitWebView* GtkShell::Impl::create_view(ShellWindow& w) {
    w.content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kMessageHandler, nullptr);
    g_signal_connect(w.content, "script-message-with-reply-received::quillora", G_CALLBACK(&Impl::on_page_message),
                     &w);
    webkit_user_content_manager_register_script_message_handler(w.content, kDragHandler);
    g_signal_connect(w.content, "script-message-received::quilloraDrag", G_CALLBACK(&Impl::on_drag_message), &w);

    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                          w.content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (w.spec.transparent) {
        // Only composited does a transparent page draw right: without
        // compositing (which WEBKIT_DISABLE_COMPOSITING_MODE still forces),
        // WebKitGTK 2.50 lays each update over the pixels of the last instead
        // of replacing them, so what fades out stays on the screen until the
        // view changes size. So the overlay composites even where OpenGL is
        // drawn in software.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        // The first drawing of each of its looks is first-time work: the
        // graphics driver compiles the programs that draw it, a second or more
        // in software rendering, and the page styles, lays out and paints it
        // for the first time. The page does it all once at load, held off the
        // screen until it says it is ready (windows.cpp).
        w.held_until_ready = true;
        webkit_user_content_manager_register_script_message_handler(w.content, kReadyHandler);
        g_signal_connect(w.content, "script-message-received::quilloraReady", G_CALLBACK(&Impl::on_ready_message), &w);
        // Composited in software, every frame costs the compositing of the
        // whole view, whatever moved: the page moves all its parts at once,
        // in steps (bridge: motionFrameRate), as often as the level meter
        // gets a new level.
        if (software_gl) {
            WebKitUserScript* rate =
                webkit_user_script_new(kMotionRateScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(w.content, rate);
            webkit_user_script_unref(rate);
        }
    } else if (software_gl) {
        // Composited through OpenGL drawn by the processor, any moving part
        // makes WebKit composite the whole window again every frame; painted
        // directly, only what moved is drawn again.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &w);
    return w.view;
}

void GtkShell::Impl::load_page(ShellWindow& w) {
    std::string uri = std::string(kOrigin) + w.spec.page;
    webkit_web_view_load_uri(w.view, uri.c_str());
}

bool GtkShell::Impl::shows_own_page(const ShellWindow& w) {
    return w.view && is_own_uri(webkit_web_view_get_uri(w.view));
}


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
        if (!shows_own_page(*w)) {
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

bool GtkShell::composites_pages(std::string_view label) const {
    ShellWindow* w = impl_->find(label);
    return w && w->view &&
           webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(w->view)) !=
               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

std::string GtkShell::window_uri(std::string_view label) const {
    ShellWindow* w = impl_->find(label);
    const char* uri = w && w->view ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri ? uri : "";
}

}  // namespace quillora::platform::gtk
