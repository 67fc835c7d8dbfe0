/*
 * Checks the command channel. command_channel() returns a sender and a receiver, and senders can
 * be copied or moved. The receiver reads commands in send order through recv_for or recv_until,
 * each giving a status and, when one was received, the command. The tests cover an unbounded queue
 * that still drains after every sender is gone, deadline waits that end as timed_out, waking from
 * another thread for both a command and the last sender's end, and sends that return false once
 * the receiver is destroyed.
 */
#include "hotkey/command_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace quillora::hotkey {
namespace {

using namespace std::chrono_literals;

// Cycles through the first four enumerator values, so i = 5 gives the value 1; the receiving loop
// checks each command against the same formula.
ControllerCommand command_at(int i) { return static_cast<ControllerCommand>(i % 4); }

TEST(CommandChannel, KeepsOrderWithoutBoundThenReportsDisconnection) {
    auto [sender, receiver] = command_channel();
    std::optional<CommandSender> copy(sender);
    constexpr int count = 100'000;  // far more than any bounded buffer would hold
    // Alternating between the copy and the original checks that both senders feed one queue and
    // keep send order.
    for (int i = 0; i < count; ++i) ASSERT_TRUE((i % 2 ? *copy : sender).send(command_at(i)));

    { CommandSender gone = std::move(sender); }
    copy.reset();  // every sender is gone now, but what was sent is still delivered

    for (int i = 0; i < count; ++i) {
        auto r = receiver.recv_for(0ms);
        ASSERT_EQ(r.status, RecvStatus::received) << i;
        ASSERT_EQ(r.command, command_at(i)) << i;
    }
    // The queue is now empty and no sender remains, so the status must be disconnected rather than
    // timed_out.
    EXPECT_EQ(receiver.recv_for(10s).status, RecvStatus::disconnected);
}

TEST(CommandChannel, WaitsUntilTheDeadline) {
    auto [sender, receiver] = command_channel();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.recv_until(start + 50ms).status, RecvStatus::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(receiver.recv_until(start - 1s).status, RecvStatus::timed_out);  // a past deadline only polls
}

TEST(CommandChannel, WaitingReceiverWakesForACommandAndForTheLastSendersEnd) {
    auto [sender, receiver] = command_channel();
    std::thread producer([s = std::move(sender)] {
        std::this_thread::sleep_for(20ms);
        s.send(ControllerCommand::Lock);
        std::this_thread::sleep_for(20ms);
    });  // the sender ends with the thread
    auto first = receiver.recv_for(30s);
    EXPECT_EQ(first.status, RecvStatus::received);
    EXPECT_EQ(first.command, ControllerCommand::Lock);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.recv_for(30s).status, RecvStatus::disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "woken by the sender's end, not the deadline";
    producer.join();
}

TEST(CommandChannel, SendsFailWithoutBlockingOnceTheReceiverIsGone) {
    auto channel = command_channel();
    CommandSender sender = std::move(channel.sender);
    { CommandReceiver gone = std::move(channel.receiver); }
    EXPECT_FALSE(sender.send(ControllerCommand::Press));
    EXPECT_FALSE(channel.sender.send(ControllerCommand::Press));  // moved from
}

}  // namespace
}  // namespace quillora::hotkey
