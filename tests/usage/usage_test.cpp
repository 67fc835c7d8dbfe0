// The cloud usage snapshot: reading a Status and the rule for the cloud engine.

#include "usage/usage.h"

#include <gtest/gtest.h>

namespace {

using quillora::common::parse_json;
using quillora::usage::parse_usage_status;
using quillora::usage::Status;

// Every field is set, including a fractional limit and a negative used count, which the f64 fields
// accept as they stand.
const char* const full = R"({"window_used_secs":1800,"window_limit_secs":3600.5,"period_used_secs":-2,)"
                         R"("period_limit_secs":36000,"available":false,"available_at":1700000000123})";

TEST(UsageStatus, ReadingRules) {
    const auto s = parse_usage_status(parse_json(full));
    ASSERT_TRUE(s.has_value());
    // Fields compare in declaration order: the four second counts, then the flag, then
    // available_at.
    EXPECT_EQ(*s, (Status{1800, 3600.5, -2, 36000, false, 1700000000123u}));
    // Integer seconds are answered back as numbers of the same value.
    EXPECT_EQ(quillora::usage::status_json(*s),
              R"({"window_used_secs":1800.0,"window_limit_secs":3600.5,"period_used_secs":-2.0,)"
              R"("period_limit_secs":36000.0,"available":false,"available_at":1700000000123})");
    // A JSON null gives an empty optional rather than throwing.
    EXPECT_FALSE(parse_usage_status(parse_json("null")).has_value());

    // The brace is left open so each case can append its own tail; this prefix alone, closed,
    // reads with no available_at.
    const std::string base = R"({"window_used_secs":1,"window_limit_secs":2,"period_used_secs":3,"period_limit_secs":4,"available":true)";
    struct Case {
        std::string text;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {base + "}", nullptr},
        {base + R"(,"available_at":null,"extra":[1]})", nullptr},
        {base + R"(,"available_at":18446744073709551615})", nullptr},
        {base + R"(,"available_at":1.5})", "expected u64"},
        {base + R"(,"available_at":-1})", "expected u64"},
        {base + R"(,"available_at":"5"})", "expected u64"},
        {base + R"(,"available":true})", "duplicate field `available`"},
        {R"({"window_used_secs":1,"window_limit_secs":2,"period_used_secs":3,"available":true})",
         "missing field `period_limit_secs`"},
        {R"({"window_used_secs":1,"window_limit_secs":2,"period_used_secs":3,"period_limit_secs":4,"available":1})",
         "expected a boolean"},
        {R"({"window_used_secs":"1","window_limit_secs":2,"period_used_secs":3,"period_limit_secs":4,"available":true})",
         "expected f64"},
        {"5", "expected struct Status"},
    };
    // A case passes only when it reads and expects no error, or throws a JsonError whose message
    // contains the expected text.
    for (const auto& c : cases) {
        try {
            parse_usage_status(parse_json(c.text));
            EXPECT_EQ(c.error, nullptr) << c.text;
        } catch (const quillora::common::JsonError& e) {
            ASSERT_NE(c.error, nullptr) << c.text << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

// Both used counts (9) exceed their limits (1), so the verdict rests only on the flag,
// available_at and now.
TEST(UsageAllowsCloud, Table) {
    const std::uint64_t now = 1'000'000;
    // No status allows cloud use, and so does available true whatever available_at holds. When
    // unavailable, cloud use is allowed once available_at is at or before now (now - 1 and now
    // both pass), and refused if it lies after now or is absent.
    auto status = [](bool available, std::optional<std::uint64_t> at) { return Status{9, 1, 9, 1, available, at}; };
    struct Case {
        std::optional<Status> status;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {status(true, std::nullopt), true},
        {status(true, now + 5000), true},
        {status(false, now - 1), true},
        {status(false, now), true},
        {status(false, now + 1), false},
        {status(false, std::nullopt), false},
    };
    for (const auto& c : cases) EXPECT_EQ(quillora::usage::usage_allows_cloud(c.status, now), c.allowed);
}

}  // namespace
