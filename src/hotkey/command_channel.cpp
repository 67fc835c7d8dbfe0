/*
 * A multi-sender, single-receiver queue of controller commands over one shared, mutex-guarded
 * state. Senders count themselves, so the receiver can tell when the last one is gone. The
 * receiver marks itself dead, so later sends fail and queued commands are dropped.
 */
#include "hotkey/command_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace quillora::hotkey {
namespace detail {

struct ChannelState {
    std::mutex lock;
    std::condition_variable ready;  // a command arrived or the last sender left
    std::deque<ControllerCommand> queue;
    // Starts at 1 for the sender command_channel creates; copies add one, release subtracts one,
    // moves leave the count unchanged.
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

CommandSender::CommandSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

CommandSender::CommandSender(const CommandSender& other) : state_(other.state_) {
    if (state_) {
        std::lock_guard guard(state_->lock);
        ++state_->senders;
    }
}

CommandSender::CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}

// Taking the argument by value makes self-assignment harmless: the copy has already counted itself
// before release drops this one.
CommandSender& CommandSender::operator=(CommandSender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() noexcept {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard guard(state_->lock);
        last = --state_->senders == 0;
    }
    // Notified after unlocking, so a receiver blocked in recv_until wakes and sees that no sender
    // is left.
    if (last) state_->ready.notify_all();
    state_.reset();
}

bool CommandSender::send(ControllerCommand command) const {
    if (!state_) return false;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(command);
    }
    state_->ready.notify_one();
    return true;
}

CommandReceiver::CommandReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

CommandReceiver::~CommandReceiver() { release(); }

void CommandReceiver::release() noexcept {
    if (!state_) return;
    {
        std::lock_guard guard(state_->lock);
        state_->receiver_alive = false;
        // Commands still queued are discarded with the receiver.
        state_->queue.clear();
    }
    state_.reset();
}

RecvResult CommandReceiver::recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!state_) return {RecvStatus::disconnected, ControllerCommand::Press};
    std::unique_lock guard(state_->lock);
    const bool woken = state_->ready.wait_until(
        guard, deadline, [this] { return !state_->queue.empty() || state_->senders == 0; });
    // Queued commands are drained even after every sender has left, before disconnected is
    // reported.
    if (!state_->queue.empty()) {
        const ControllerCommand command = state_->queue.front();
        state_->queue.pop_front();
        return {RecvStatus::received, command};
    }
    // With an empty queue, the predicate can only have held because no sender is left; Press is a
    // placeholder in both non-received results.
    if (woken) return {RecvStatus::disconnected, ControllerCommand::Press};
    return {RecvStatus::timed_out, ControllerCommand::Press};
}

CommandChannel command_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return CommandChannel{CommandSender(state), CommandReceiver(state)};
}

}  // namespace quillora::hotkey
