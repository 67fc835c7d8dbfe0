/*
 * Exercises the runtime's join handles. get returns a spawned value and rethrows an exception from
 * spawn_blocking, and a cancel-aware task's ten-second sleep ends early when its handle is
 * cancelled.
 */
#include "common/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillora::common {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, JoinHandlesAnswerFailAndCancel) {
    Runtime rt(2, 2);
    auto sum = rt.spawn([] { return 2 + 3; });
    EXPECT_EQ(sum.get(), 5);

    auto fails = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(fails.get(), std::runtime_error);

    auto slow = rt.spawn([](const CancelToken& token) { return token.sleep_for(10s); });
    // wait_until answers false when the task is still running at the deadline.
    EXPECT_FALSE(slow.wait_until(std::chrono::steady_clock::now() + 20ms));
    slow.cancel();
    EXPECT_FALSE(slow.get());  // woke because it was cancelled
}

}  // namespace
}  // namespace quillora::common
