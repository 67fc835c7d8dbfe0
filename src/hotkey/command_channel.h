#pragma once
// The command channel from the keyboard hook to the dictation controller: an
// unbounded queue of one-byte commands. Sending never blocks (beyond a short
// lock), so the hook never waits for the controller; the receiver waits with a
// deadline and learns when every sender is gone.

#include <chrono>
#include <cstdint>
#include <memory>

namespace quillora::hotkey {

enum class ControllerCommand : std::uint8_t { Press = 0, Lock = 1, Release = 2, Cancel = 3 };

namespace detail {
struct ChannelState;
}

// A sending end. Copies are further senders of the same channel; the receiver
// reports `disconnected` once the last one is destroyed.
class CommandSender {
public:
    CommandSender(const CommandSender& other);
    CommandSender(CommandSender&& other) noexcept;
    CommandSender& operator=(CommandSender other) noexcept;
    ~CommandSender();

    // Queues `command`. Answers false, dropping the command, when the receiver
    // is gone (or this sender was moved from).
    bool send(ControllerCommand command) const;

private:
    friend struct CommandChannel command_channel();
    explicit CommandSender(std::shared_ptr<detail::ChannelState> state);
    void release() noexcept;
    std::shared_ptr<detail::ChannelState> state_;
};

enum class RecvStatus { received, timed_out, disconnected };

struct RecvResult {
    RecvStatus status;
    ControllerCommand command;  // meaningful only when `received`
};

// The one receiving end; move-only. Destroying it makes every later send fail.
class CommandReceiver {
public:
    CommandReceiver(CommandReceiver&&) noexcept = default;
    CommandReceiver& operator=(CommandReceiver&&) noexcept;
    ~CommandReceiver();
    CommandReceiver(const CommandReceiver&) = delete;
    CommandReceiver& operator=(const CommandReceiver&) = delete;

    // Waits for the next command until `deadline` (monotonic clock). Commands
    // still queued are delivered before `disconnected` is reported. A deadline
    // in the past only takes what is already queued.
    RecvResult recv_until(std::chrono::steady_clock::time_point deadline);
    RecvResult recv_for(std::chrono::steady_clock::duration timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

private:
    friend struct CommandChannel command_channel();
    explicit CommandReceiver(std::shared_ptr<detail::ChannelState> state);
    void release() noexcept;
    std::shared_ptr<detail::ChannelState> state_;
};

struct CommandChannel {
    CommandSender sender;
    CommandReceiver receiver;
};

// A new, empty channel with one sender and its receiver.
CommandChannel command_channel();

}  // namespace quillora::hotkey
