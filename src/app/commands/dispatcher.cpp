/*
 * Routes a page command by name to its registered handler and carries one answer back through a
 * Responder. All copies of a Responder share one State. Its atomic flag lets only the first
 * resolve or reject reach the deliver callback, and its destructor fails the call when the last
 * copy goes away unanswered. CommandTable guards its name map with a shared mutex: add takes it
 * exclusively, while contains and dispatch share it.
 */
#include "app/commands/dispatcher.h"

#include "common/log.h"

#include <atomic>
#include <exception>
#include <mutex>

namespace quillora::app {

struct Responder::State {
    Deliver deliver;
    std::atomic<bool> answered{false};

    void answer(bool ok, std::string text) {
        // exchange tests and sets the flag in one step, so of two racing answers only one goes on;
        // every later call returns here, including the destructor's.
        if (answered.exchange(true)) return;
        try {
            deliver(ok, std::move(text));
        } catch (...) {
            common::log_line("app", "could not deliver a command answer");
        }
    }
    ~State() { answer(false, "The command ended without an answer"); }
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

void Responder::resolve(std::string json) const {
    state_->answer(true, std::move(json));
}

void Responder::reject(std::string message) const {
    state_->answer(false, std::move(message));
}

bool Responder::answered() const {
    return state_->answered.load();
}

std::string command_error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void CommandTable::add(std::string name, Handler handler) {
    std::unique_lock lock(lock_);
    handlers_.insert_or_assign(std::move(name), std::move(handler));
}

void CommandTable::add_sync(std::string name, SyncBody body) {
    add(std::move(name), [body = std::move(body)](const common::JsonValue& args, Responder responder) {
        responder.resolve(body(args));
    });
}

bool CommandTable::contains(std::string_view name) const {
    std::shared_lock lock(lock_);
    return handlers_.find(name) != handlers_.end();
}

void CommandTable::dispatch(std::string_view name, const common::JsonValue& args, Responder responder) {
    Handler handler;
    {
        std::shared_lock lock(lock_);
        auto it = handlers_.find(name);
        // The handler is copied out and run after the lock is released, so a handler can call add
        // without blocking on the lock it would otherwise still hold.
        if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
        responder.reject("command " + std::string(name) + " not found");
        return;
    }
    try {
        handler(args, responder);
    } catch (...) {
        // A handler that answered and then threw keeps its first answer, because the answered flag
        // turns this reject into nothing.
        responder.reject(command_error_text(std::current_exception()));
    }
}

}  // namespace quillora::app
