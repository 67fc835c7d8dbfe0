// What a start does about another running copy: claim, leave it alone at
// login, ask it to show itself, wait for one that is starting or ending.

#include "app/instance_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillora::app {
namespace {

using namespace std::chrono_literals;

// A claim that was won; its serve ignores the callback, since only whether a claim comes back
// matters here.
struct HeldClaim : platform::InstanceClaim {
    void serve(std::function<void()>) override {}
};

// Another copy holds the claim for `held_for` tries, and takes a request from
// the `listens_from`-th ask on (0: never).
class FakeInstance : public platform::SingleInstance {
public:
    int held_for = 0;
    int listens_from = 0;
    bool claim_fails = false;
    int claims = 0;
    int asks = 0;

    std::unique_ptr<platform::InstanceClaim> claim() override {
        if (claim_fails) throw std::runtime_error("cannot use the folder /run/user/1/x: Permission denied");
        // Each call counts; the first held_for calls find the claim held and get nullptr, so with
        // held_for 3 the fourth call wins.
        return ++claims > held_for ? std::make_unique<HeldClaim>() : nullptr;
    }
    // Asks are counted only when listens_from is nonzero; with listens_from 3 the third ask is the
    // first to succeed.
    bool ask_to_show() override { return listens_from != 0 && ++asks >= listens_from; }
};

// "ending" gets the claim after three 50 ms pauses, "still starting" is reached on its third ask
// after two pauses, and one never listening is given up on after 40 pauses, counted as running.
TEST(InstanceCheck, ClaimOrHandOverToTheRunningCopy) {
    const struct {
        const char* name;
        int held_for;
        int listens_from;
        bool autostart;
        bool already_running;
        bool claimed;
        int asks;
        int pauses;
    } cases[] = {
        {"alone", 0, 0, false, false, true, 0, 0},
        {"alone at login", 0, 0, true, false, true, 0, 0},
        {"running, started from a menu", 1000, 1, false, true, false, 1, 0},
        {"running, started at login", 1000, 1, true, true, false, 0, 0},
        {"running copy still starting", 1000, 3, false, true, false, 3, 2},
        {"running copy ending", 3, 0, false, false, true, 0, 3},
        {"running copy never listening", 1000, 0, false, true, false, 0, 40},
    };
    for (const auto& c : cases) {
        FakeInstance instance;
        instance.held_for = c.held_for;
        instance.listens_from = c.listens_from;
        int pauses = 0;
        // Pauses are counted instead of slept, and each must be 50 ms.
        const InstanceCheck check = check_single_instance(instance, c.autostart, [&](std::chrono::milliseconds d) {
            EXPECT_EQ(d, 50ms);
            ++pauses;
        });
        EXPECT_EQ(check.already_running, c.already_running) << c.name;
        EXPECT_EQ(check.claim != nullptr, c.claimed) << c.name;
        EXPECT_EQ(instance.asks, c.asks) << c.name;
        EXPECT_EQ(pauses, c.pauses) << c.name;
    }
}

TEST(InstanceCheck, AClaimThatCannotBeTriedIsLoggedAndTheStartGoesOn) {
    FakeInstance instance;
    instance.claim_fails = true;
    testing::internal::CaptureStderr();
    // A throwing claim is logged to stderr with the "[app]" prefix, and the start goes on with no
    // claim and no other copy assumed.
    const InstanceCheck check = check_single_instance(instance, false, [](std::chrono::milliseconds) {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[app] could not check for another running copy: cannot use the folder /run/user/1/x: Permission "
              "denied\n");
    EXPECT_FALSE(check.already_running);
    EXPECT_FALSE(check.claim);
}

}  // namespace
}  // namespace quillora::app
