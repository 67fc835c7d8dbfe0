/*
 * Turns a page's JSON command message into a dispatcher call and wraps each answer in a value or
 * error envelope for the page.
 */
#include "app/commands/bridge.h"

namespace quillora::app {

std::string value_reply(std::string_view json) {
    // The answer is spliced in as raw JSON text, so it must already be valid: "null" becomes
    // {"value":null}.
    std::string out = "{\"value\":";
    out += json;
    out += '}';
    return out;
}

std::string error_reply(std::string_view text) {
    return "{\"error\":" + common::quote_json(text) + "}";
}

void dispatch_page_message(CommandDispatcher& dispatcher, std::string_view message,
                           std::function<void(std::string)> reply) {
    // Every outcome, including the parse and shape errors below, goes through this one responder.
    Responder responder([reply = std::move(reply)](bool ok, std::string text) {
        reply(ok ? value_reply(text) : error_reply(text));
    });
    common::JsonValue parsed;
    try {
        parsed = common::parse_json(message);
    } catch (const common::JsonError& e) {
        responder.reject(std::string("invalid command message: ") + e.what());
        return;
    }
    const common::JsonValue* cmd = parsed.is_object() ? parsed.find("cmd") : nullptr;
    if (!cmd || !cmd->is_string()) {
        responder.reject("invalid command message: no command name");
        return;
    }
    const common::JsonValue* args = parsed.find("args");
    if (args && !args->is_object()) {
        responder.reject("invalid command message: the arguments are not an object");
        return;
    }
    // A message without args dispatches with an empty object, so commands report a missing key
    // rather than missing arguments.
    static const common::JsonValue no_args = common::JsonValue::make_object();
    dispatcher.dispatch(cmd->as_string(), args ? *args : no_args, std::move(responder));
}

}  // namespace quillora::app
