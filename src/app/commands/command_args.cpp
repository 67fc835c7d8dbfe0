/*
 * Builds the shared invalid-arguments text, reads required and optional arguments through
 * read_arg, and runs command bodies as detached runtime tasks whose result or exception answers
 * the responder. add_async and add_blocking register such bodies in the command table and differ
 * only in which runtime pool runs them.
 */
#include "app/commands/command_args.h"

#include <exception>

namespace quillora::app {

// Example: command "delete_model", key "id" and reason R give "invalid args `id` for command
// `delete_model`: R".
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text += key;
    text += "` for command `";
    text += command;
    text += "`: ";
    text += reason;
    return text;
}

const common::JsonValue& arg_value(const common::JsonValue& args, std::string_view command, std::string_view key) {
    const common::JsonValue* value = args.is_object() ? args.find(key) : nullptr;
    if (!value) {
        // The reason repeats the command and key, so a missing id for delete_model ends in
        // "command delete_model missing required key id".
        std::string reason = "command " + std::string(command) + " missing required key " + std::string(key);
        throw InvalidArgs(invalid_args_text(command, key, reason));
    }
    return *value;
}

std::string arg_string(const common::JsonValue& args, std::string_view command, std::string_view key) {
    return read_arg(args, command, key, [](const common::JsonValue& v) { return common::read_string(v); });
}

bool arg_bool(const common::JsonValue& args, std::string_view command, std::string_view key) {
    return read_arg(args, command, key, [](const common::JsonValue& v) { return common::read_bool(v); });
}

std::uint64_t arg_u64(const common::JsonValue& args, std::string_view command, std::string_view key) {
    return read_arg(args, command, key, [](const common::JsonValue& v) { return common::read_u64(v); });
}

std::optional<std::string> arg_optional_string(const common::JsonValue& args, std::string_view command,
                                               std::string_view key) {
    const common::JsonValue* value = args.is_object() ? args.find(key) : nullptr;
    // An explicit null is treated like an absent key, so the page may send null to mean no value.
    if (!value || value->is_null()) return std::nullopt;
    try {
        return common::read_string(*value);
    } catch (const std::exception& e) {
        throw InvalidArgs(invalid_args_text(command, key, e.what()));
    }
}

std::string json_string(std::string_view s) {
    return common::quote_json(s);
}

namespace {

// Spawn decides the pool. The task catches every exception, not only std::exception, and passes it
// to command_error_text, so each path ends in resolve or reject.
template <class Spawn>
void answer_from_task(Spawn spawn, Responder responder, std::function<std::string()> body) {
    // The join handle is let go: the task owns the responder and answers it.
    spawn([responder = std::move(responder), body = std::move(body)]() {
        try {
            responder.resolve(body());
        } catch (...) {
            responder.reject(command_error_text(std::current_exception()));
        }
    });
}

}  // namespace

void run_async(common::Runtime& runtime, Responder responder, std::function<std::string()> body) {
    answer_from_task([&runtime](auto task) { runtime.spawn(std::move(task)); }, std::move(responder),
                     std::move(body));
}

void run_blocking(common::Runtime& runtime, Responder responder, std::function<std::string()> body) {
    answer_from_task([&runtime](auto task) { runtime.spawn_blocking(std::move(task)); }, std::move(responder),
                     std::move(body));
}

void add_async(CommandTable& table, common::Runtime& runtime, std::string name, AsyncBody body) {
    table.add(std::move(name), [&runtime, body = std::move(body)](const common::JsonValue& args, Responder responder) {
        // args is copied into the task because the dispatcher's arguments need not live past this
        // call. body is copied too, since the registered command can run again.
        run_async(runtime, std::move(responder), [body, args]() { return body(args); });
    });
}

void add_blocking(CommandTable& table, common::Runtime& runtime, std::string name, AsyncBody body) {
    table.add(std::move(name), [&runtime, body = std::move(body)](const common::JsonValue& args, Responder responder) {
        run_blocking(runtime, std::move(responder), [body, args]() { return body(args); });
    });
}

}  // namespace quillora::app
