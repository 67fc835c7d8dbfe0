#pragma once
// Page commands: a command name and a JSON object of named arguments in, one
// JSON answer or one error text out.
//
// A command answers through its Responder, at once on the loop thread (a
// synchronous command, answered in the order the calls arrive) or later from
// any thread (an asynchronous command, answered when its task ends).

#include "common/json.h"

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quillora::app {

// The one answer to one command call. Cheap to copy; every copy answers the
// same call and only the first answer counts. Safe from any thread. When the
// last copy goes away unanswered, the call fails with "The command ended
// without an answer", so a page never waits forever.
class Responder {
public:
    // `deliver(ok, text)`: ok with JSON text, or not ok with the error text.
    using Deliver = std::function<void(bool ok, std::string text)>;
    explicit Responder(Deliver deliver);

    // Answers one JSON value given as JSON text.
    void resolve(std::string json) const;
    void resolve_null() const { resolve("null"); }
    // Fails the call with `message`, the error's own sentence.
    void reject(std::string message) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class CommandDispatcher {
public:
    virtual ~CommandDispatcher() = default;
    // Runs the command `name` with `args` (a JSON object). Called on the loop
    // thread; answers through `responder`, never by throwing.
    virtual void dispatch(std::string_view name, const common::JsonValue& args, Responder responder) = 0;
};

// Commands registered by name. An unknown name fails with
// "command <name> not found".
class CommandTable : public CommandDispatcher {
public:
    using Handler = std::function<void(const common::JsonValue& args, Responder responder)>;
    // Answers JSON text, or throws: the exception's own message (without its
    // causes) is the error text.
    using SyncBody = std::function<std::string(const common::JsonValue& args)>;

    // Registers `handler` under `name`, replacing an earlier one.
    void add(std::string name, Handler handler);
    // Registers a command answered at once on the loop thread.
    void add_sync(std::string name, SyncBody body);
    bool contains(std::string_view name) const;

    void dispatch(std::string_view name, const common::JsonValue& args, Responder responder) override;

private:
    mutable std::shared_mutex lock_;
    std::map<std::string, Handler, std::less<>> handlers_;
};

// The error text of a failed command: the exception's own message, or
// "unknown error" for something that is not a std::exception.
std::string command_error_text(std::exception_ptr error);

}  // namespace quillora::app
