/*
 * Drives KeyboardHook on the calling thread with an injected clock, and after each event checks
 * the commands it has put on the command channel, read back as letters such as "PL". The hook
 * handles events only after create_state has given it a sender. Between events the tests also
 * store into its atomic hotkey_index and hook_reset_flag, as another thread would. The scripts pin
 * the timing rules: a hold shorter than 300 ms is a tap, and a press at most 400 ms after a tap's
 * release sends Press and Lock and starts hands-free mode, which the next watched press ends with
 * Release.
 */
#include "hotkey/keyboard_hook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillora::hotkey {
namespace {

using namespace std::chrono_literals;
using platform::Key;
using Nanos = std::chrono::nanoseconds;

// Commands as letters, so a sequence reads like "PL".
char letter(ControllerCommand c) {
    switch (c) {
        case ControllerCommand::Press: return 'P';
        case ControllerCommand::Lock: return 'L';
        case ControllerCommand::Release: return 'R';
        case ControllerCommand::Cancel: return 'C';
    }
    return '?';
}

// Reads with a zero wait until the first status that is not received, so it returns every command
// already queued, as letters, and never blocks.
std::string drain(CommandReceiver& receiver) {
    std::string out;
    for (;;) {
        auto r = receiver.recv_for(0ms);
        if (r.status != RecvStatus::received) return out;
        out += letter(r.command);
    }
}

// set_index and limit_reset are not key events; they change the hook's shared atomics between
// events.
enum class Op { down, up, set_index, limit_reset };

// One step of a script: at a time on the injected clock, a key event or a
// change from outside the hook, and the commands it must send right away.
struct Step {
    Nanos at;
    Op op;
    Key key;
    // Read only for set_index steps; at is unused by both set_index and limit_reset, which never
    // move the clock.
    int index;
    // The letters drain must return right after this event; an empty string means nothing was
    // sent.
    const char* sends;
};

Step down(Nanos at, Key key, const char* sends) { return {at, Op::down, key, 0, sends}; }
Step up(Nanos at, Key key, const char* sends) { return {at, Op::up, key, 0, sends}; }
Step set_index(int index) { return {0ns, Op::set_index, Key::other, index, ""}; }
Step limit_reset() { return {0ns, Op::limit_reset, Key::other, 0, ""}; }

struct Script {
    const char* name;
    std::vector<Step> steps;
};

constexpr Key ctrl = Key::right_ctrl;
constexpr Key alt = Key::right_alt;
constexpr Key super = Key::right_super;
// shift stands for any key outside the three right-hand keys the hook can watch.
constexpr Key shift = Key::other;

TEST(KeyboardHook, FollowsTheTransitionTable) {
    // Each script gets a fresh hook, clock and channel, so no tap carries over; with the index
    // left as constructed, Right Ctrl is the watched key.
    const Script scripts[] = {
        {"auto-repeat gives one Press and one Release",
         {down(0ms, ctrl, "P"), down(30ms, ctrl, ""), down(60ms, ctrl, ""), up(1000ms, ctrl, "R")}},
        {"299 ms tap, press 400 ms later locks",
         {down(0ms, ctrl, "P"), up(299ms, ctrl, "R"), down(699ms, ctrl, "PL")}},
        {"a tap just under 300 ms still counts",
         {down(0ms, ctrl, "P"), up(299'999'999ns, ctrl, "R"), down(500ms, ctrl, "PL")}},
        {"a 300 ms hold is no tap",
         {down(0ms, ctrl, "P"), up(300ms, ctrl, "R"), down(400ms, ctrl, "P")}},
        {"a press 401 ms after the tap is plain",
         {down(0ms, ctrl, "P"), up(299ms, ctrl, "R"), down(700ms, ctrl, "P")}},
        {"a tap is used once: lock, end hands-free, then a quick press is plain",
         {down(0ms, ctrl, "P"), up(100ms, ctrl, "R"), down(200ms, ctrl, "PL"),
          up(250ms, ctrl, ""),                         // hands-free: the release sends nothing
          down(260ms, shift, ""), up(270ms, shift, ""),  // other keys mean nothing now
          down(300ms, ctrl, "R"), down(310ms, ctrl, ""),  // ends hands-free; repeat ignored
          down(320ms, shift, ""), up(350ms, ctrl, ""),  // its release is swallowed, no tap
          // still within 400 ms of the first tap, which the Lock used up
          down(450ms, ctrl, "P"), up(1500ms, ctrl, "R")}},
        {"another key during a hold cancels once, and the hold records no tap",
         {down(0ms, ctrl, "P"), down(50ms, shift, "C"), up(60ms, shift, ""), down(70ms, alt, ""),
          down(80ms, ctrl, ""), up(100ms, ctrl, ""), down(200ms, ctrl, "P"), down(210ms, shift, "C")}},
        {"keys while idle send nothing",
         {up(0ms, ctrl, ""), down(10ms, shift, ""), up(20ms, shift, ""), down(30ms, alt, ""),
          up(40ms, alt, "")}},
        {"the limit ends hands-free: the next press starts anew",
         {down(0ms, ctrl, "P"), up(100ms, ctrl, "R"), down(200ms, ctrl, "PL"), up(300ms, ctrl, ""),
          limit_reset(), down(5000ms, ctrl, "P"), up(6000ms, ctrl, "R")}},
        {"any event takes the reset, another key's included",
         {down(0ms, ctrl, "P"), up(100ms, ctrl, "R"), down(200ms, ctrl, "PL"), up(300ms, ctrl, ""),
          limit_reset(), up(1000ms, shift, ""), down(5000ms, ctrl, "P")}},
        {"reset while the locking press is held: its release is a tap from that press",
         {down(0ms, ctrl, "P"), up(100ms, ctrl, "R"), down(200ms, ctrl, "PL"), limit_reset(),
          up(250ms, ctrl, "R"), down(400ms, ctrl, "PL")}},
        {"reset while ending hands-free keeps the release swallowed",
         {down(0ms, ctrl, "P"), up(100ms, ctrl, "R"), down(200ms, ctrl, "PL"), up(300ms, ctrl, ""),
          down(1000ms, ctrl, "R"), limit_reset(), up(1100ms, ctrl, ""), down(1200ms, ctrl, "P")}},
        {"index 7 watches Right Ctrl",
         {set_index(7), down(0ms, alt, ""), up(10ms, alt, ""), down(20ms, ctrl, "P"),
          up(1000ms, ctrl, "R")}},
        {"index 1 watches right Super; Right Ctrl is another key",
         {set_index(1), down(0ms, ctrl, ""), up(10ms, ctrl, ""), down(20ms, super, "P"),
          down(30ms, ctrl, "C"), up(1000ms, super, "")}},
        {"index 2 watches Right Alt",
         {set_index(2), down(0ms, alt, "P"), up(1000ms, alt, "R")}},
        {"index 3 watches Right Ctrl",
         {set_index(3), down(0ms, ctrl, "P"), up(1000ms, ctrl, "R")}},
        {"a key change during a hold: old release ignored, new press is a repeat",
         {down(0ms, ctrl, "P"), set_index(2), up(100ms, ctrl, ""), down(200ms, alt, ""),
          // measured from the Right Ctrl press: a 250 ms hold, so a tap
          up(250ms, alt, "R"), down(300ms, alt, "PL")}},
    };

    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        Instant now{};
        // The clock lambda reads now by reference, so each step sets the hook's time exactly.
        KeyboardHook hook([&now] { return now; });
        auto channel = command_channel();
        ASSERT_TRUE(hook.create_state(std::move(channel.sender)));

        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.op) {
                // A new index applies from the next event; the last script shows that a hold begun
                // on the old key keeps its press time and counts as held on the new key.
                case Op::set_index: hook.hotkey_index.store(static_cast<std::uint8_t>(step.index)); continue;
                // The flag stays set until the next handled event takes it; the check after every
                // event expects it cleared again.
                case Op::limit_reset: hook.hook_reset_flag.store(true); continue;
                case Op::down:
                case Op::up: break;
            }
            // Step times are offsets from the zero Instant: in the locking script the release at
            // 299 ms and the press at 699 ms are exactly 400 ms apart, which still locks.
            now = Instant{} + step.at;
            hook.handle_key_event({step.key, step.op == Op::down});
            EXPECT_EQ(drain(channel.receiver), step.sends);
            EXPECT_FALSE(hook.hook_reset_flag.load()) << "every handled event takes the reset";
        }
    }
}

TEST(KeyboardHook, StateIsCreatedOnceAndEventsBeforeItAreIgnored) {
    KeyboardHook hook;
    auto first = command_channel();
    auto second = command_channel();

    hook.hook_reset_flag.store(true);
    // No state exists yet, so the event is dropped without taking the reset flag.
    hook.handle_key_event({ctrl, true});  // before the state exists: dropped
    EXPECT_TRUE(hook.hook_reset_flag.load());

    ASSERT_TRUE(hook.create_state(std::move(first.sender)));
    // The second create_state returns false and the first sender stays in use.
    EXPECT_FALSE(hook.create_state(std::move(second.sender)));
    // The second sender was dropped, so its receiver sees the channel closed.
    EXPECT_EQ(second.receiver.recv_for(0ms).status, RecvStatus::disconnected);

    // This release matches no press the hook saw, so nothing is sent; the next press starts a hold
    // and sends P.
    hook.handle_key_event({ctrl, false});  // the earlier press was never seen
    hook.handle_key_event({ctrl, true});
    EXPECT_EQ(drain(first.receiver), "P");
}

TEST(KeyboardHook, PublishesTheHotkeySetting) {
    KeyboardHook hook;
    const std::pair<settings::Hotkey, Key> cases[] = {
        {settings::Hotkey::fn, Key::right_ctrl},
        {settings::Hotkey::right_command, Key::right_super},
        {settings::Hotkey::right_option, Key::right_alt},
        {settings::Hotkey::right_control, Key::right_ctrl},
    };
    for (auto [setting, key] : cases) {
        hook.publish_hotkey(setting);
        // fn and right_control both publish an index that watches Right Ctrl.
        EXPECT_EQ(watched_key(hook.hotkey_index.load()), key) << settings::to_string(setting);
    }
    // Indices with no key of their own, such as 4, 7 and 255, fall back to Right Ctrl.
    for (int index : {4, 7, 255}) EXPECT_EQ(watched_key(static_cast<std::uint8_t>(index)), Key::right_ctrl);
}

}  // namespace
}  // namespace quillora::hotkey
