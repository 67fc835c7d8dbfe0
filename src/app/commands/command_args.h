#pragma once
// Reading a command's named arguments, and running a command body as a task.
//
// Every command reads its arguments through these helpers so that a missing or
// mistyped argument fails with one and the same text:
//   invalid args `<key>` for command `<command>`: <reason>
// where the reason is "command <command> missing required key <key>" for a
// missing key, or the JSON reader's description of the mismatch
// ("invalid type: integer `5`, expected a string"). A body that reads its
// arguments first therefore never runs with a bad one; arguments are read one
// after the other, so only the first bad one is reported.

#include "app/commands/dispatcher.h"
#include "common/json.h"
#include "common/runtime.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quillora::app {

// The invalid-arguments failure; its message is the whole text above.
class InvalidArgs : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// The argument's value. Fails (InvalidArgs) when the key is absent; `args`
// that is not an object has no keys.
const common::JsonValue& arg_value(const common::JsonValue& args, std::string_view command, std::string_view key);

// A required argument read by `reader` (any `T reader(const JsonValue&)` that
// throws on a mismatch, e.g. settings::read_settings): a reader failure
// becomes InvalidArgs with the reader's own message as the reason.
template <class Reader>
auto read_arg(const common::JsonValue& args, std::string_view command, std::string_view key, Reader&& reader)
    -> decltype(reader(std::declval<const common::JsonValue&>())) {
    const common::JsonValue& value = arg_value(args, command, key);
    try {
        return reader(value);
    } catch (const std::exception& e) {
        throw InvalidArgs(invalid_args_text(command, key, e.what()));
    }
}

// Required text, boolean and unsigned 64-bit integer (a whole number written
// without fraction or exponent, 0 up to 2^64-1).
std::string arg_string(const common::JsonValue& args, std::string_view command, std::string_view key);
bool arg_bool(const common::JsonValue& args, std::string_view command, std::string_view key);
std::uint64_t arg_u64(const common::JsonValue& args, std::string_view command, std::string_view key);
// Optional text: absent or null is none; another type is InvalidArgs.
std::optional<std::string> arg_optional_string(const common::JsonValue& args, std::string_view command,
                                               std::string_view key);

// The JSON text of a string, for bodies that answer one.
std::string json_string(std::string_view s);

// ---- Asynchronous commands ----
// A body that reads its arguments and answers JSON text, or throws; it runs on
// a runtime thread, so it must not touch the shell except through EventSink.
using AsyncBody = std::function<std::string(const common::JsonValue& args)>;

// Runs `body` as a task on the runtime's task pool (or its blocking pool) and
// answers its JSON text, or its error's own message (without causes). The
// dispatcher returns at once and keeps no handle on the task.
void run_async(common::Runtime& runtime, Responder responder, std::function<std::string()> body);
void run_blocking(common::Runtime& runtime, Responder responder, std::function<std::string()> body);

// Registers `name` as an asynchronous command: the arguments are copied into
// the task, which reads them (so argument errors are answered by the task).
void add_async(CommandTable& table, common::Runtime& runtime, std::string name, AsyncBody body);
// The same on the blocking pool, for bodies that wait on a device or sleep.
void add_blocking(CommandTable& table, common::Runtime& runtime, std::string name, AsyncBody body);

}  // namespace quillora::app
