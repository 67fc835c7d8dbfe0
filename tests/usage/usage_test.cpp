// The cloud usage snapshot: reading a Status, the rule for the cloud engine,
// the reply reader that stores usage, and the cloud_usage command.

#include "usage/usage.h"
#include "support/fake_backend/fake_backend.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quillora::common::parse_json;
using quillora::test::FakeBackend;
using quillora::test::ScriptedAnswer;
using quillora::usage::parse_usage_status;
using quillora::usage::Status;
using quillora::usage::UsageCache;

const char* const full = R"({"window_used_secs":1800,"window_limit_secs":3600.5,"period_used_secs":-2,)"
                         R"("period_limit_secs":36000,"available":false,"available_at":1700000000123})";

TEST(UsageStatus, ReadingRules) {
    const auto s = parse_usage_status(parse_json(full));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, (Status{1800, 3600.5, -2, 36000, false, 1700000000123u}));
    // Integer seconds are answered back as numbers of the same value.
    EXPECT_EQ(quillora::usage::status_json(*s),
              R"({"window_used_secs":1800.0,"window_limit_secs":3600.5,"period_used_secs":-2.0,)"
              R"("period_limit_secs":36000.0,"available":false,"available_at":1700000000123})");
    EXPECT_FALSE(parse_usage_status(parse_json("null")).has_value());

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

TEST(UsageAllowsCloud, Table) {
    const std::uint64_t now = 1'000'000;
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

TEST(CloudReply, UnreadableBodiesAreEmptyReplies) {
    for (const char* body : {"", "not json", "null", "[]", R"({"transcript":null})", R"({"usage":{"available":true}})",
                             R"({"error":"a","error":"b"})", R"({"transcript":"x"} trailing)"}) {
        const auto r = quillora::usage::parse_reply(body);
        EXPECT_FALSE(r.transcript || r.usage || r.error || r.message) << body;
    }
    const auto r = quillora::usage::parse_reply(R"({"transcript":" hi ","usage":null,"other":1})");
    EXPECT_EQ(r.transcript, " hi ");
    EXPECT_FALSE(r.usage.has_value());
}

class CloudUsage : public ::testing::Test {
protected:
    CloudUsage()
        : accounts(quillora::auth::BackendConfig{fake.base_url(), FakeBackend::publishable_key},
                   [this] { return now.load(); }) {
        accounts.store.set_auth_file_path(dir.path() / "auth.json");
        fake.add_user(quillora::test::FakeUser{"user-1", "ann@example.com", "secret1", "Ann", ""});
    }

    void sign_in() {
        quillora::auth::finish_sign_in(accounts, http, parse_json(fake.issue_tokens("ann@example.com")));
        fake.clear_log();
    }

    static ScriptedAnswer answer(int status, std::string body) {
        ScriptedAnswer a;
        a.status = status;
        a.body = std::move(body);
        return a;
    }

    quillora::common::HttpRequest transcribe_get() const {
        return quillora::auth::with_api_key(quillora::common::http_get(quillora::usage::transcribe_url(accounts.backend)),
                                            accounts.backend);
    }

    std::string failure_of(const quillora::common::HttpRequest& request) {
        try {
            quillora::usage::read_cloud_reply(http, request, cache);
            return "no failure";
        } catch (const quillora::common::LimitReached& e) {
            return std::string("LimitReached: ") + e.what();
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    FakeBackend fake;
    quillora::common::HttpClient http;
    quillora::test::TempDir dir;
    std::atomic<std::uint64_t> now{1'700'000'000};
    quillora::auth::Accounts accounts;
    UsageCache cache;
    const std::string route = "GET /functions/v1/transcribe";
};

TEST_F(CloudUsage, SignedOutAnswersNullWithoutARequest) {
    EXPECT_EQ(quillora::usage::usage_json(quillora::usage::cloud_usage(accounts, http, cache)), "null");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudUsage, QuerySendsKeyAndBearerAndStoresTheStatus) {
    sign_in();
    fake.set_usage(full);
    const auto status = quillora::usage::cloud_usage(accounts, http, cache);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->available_at, 1700000000123u);
    EXPECT_EQ(cache.snapshot(), status);
    const auto sent = fake.requests_to(route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("apikey"), FakeBackend::publishable_key);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + accounts.store.session()->access_token);
    EXPECT_TRUE(sent[0].body.empty());

    // Offline, or after signing out, the last snapshot is answered.
    ScriptedAnswer dropped;
    dropped.drop = true;
    fake.script_always(route, dropped);
    EXPECT_EQ(quillora::usage::cloud_usage(accounts, http, cache), status);
    quillora::auth::sign_out(accounts, http);
    fake.clear_log();
    EXPECT_EQ(quillora::usage::cloud_usage(accounts, http, cache), status);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudUsage, RefusalCarryingUsageReplacesTheSnapshotFirst) {
    sign_in();
    auto request = transcribe_get();
    request.header("Authorization", "Bearer " + accounts.store.session()->access_token);

    fake.script(route, answer(429, std::string(R"({"error":"limit_reached","usage":)") + full + "}"));
    EXPECT_EQ(failure_of(request),
              "LimitReached: Quillora Ultra limit reached for now. Download an on-device model in Models to keep "
              "dictating.");
    ASSERT_TRUE(cache.snapshot().has_value());
    EXPECT_FALSE(cache.snapshot()->available);

    // Answers without usage, with usage null, or with an unreadable usage
    // leave it; the failure texts follow the reply.
    const std::string unreadable_usage = R"({"message":"m","usage":{"window_used_secs":1}})";
    fake.script(route, answer(500, R"({"message":"Model overloaded","usage":null})"));
    fake.script(route, answer(500, "{}"));
    fake.script(route, answer(401, R"({"message":null})"));
    fake.script(route, answer(503, unreadable_usage));
    fake.script(route, answer(200, R"({"transcript":"ok"})"));
    EXPECT_EQ(failure_of(request), "Model overloaded");
    EXPECT_EQ(failure_of(request), "Quillora Ultra error (500 Internal Server Error)");
    EXPECT_EQ(failure_of(request), "Quillora Ultra error (401 Unauthorized)");
    EXPECT_EQ(failure_of(request), "Quillora Ultra error (503 Service Unavailable)");
    EXPECT_EQ(failure_of(request), "no failure");
    EXPECT_FALSE(cache.snapshot()->available);

    // A success with new usage replaces it again.
    fake.script(route, answer(200, R"({"usage":{"window_used_secs":0,"window_limit_secs":1,"period_used_secs":0,)"
                                   R"("period_limit_secs":1,"available":true}})"));
    EXPECT_EQ(failure_of(request), "no failure");
    EXPECT_TRUE(cache.snapshot()->available);
}

TEST_F(CloudUsage, NoAnswerIsTheUnreachableSentenceAndABrokenBodyIsEmpty) {
    sign_in();
    auto request = transcribe_get();
    request.time_out(300ms);
    ScriptedAnswer dropped;
    dropped.drop = true;
    fake.script_always(route, dropped);
    try {
        quillora::usage::read_cloud_reply(http, request, cache);
        FAIL();
    } catch (const quillora::common::TransportError& e) {
        EXPECT_STREQ(e.what(), "Can't reach Quillora Ultra. Check your internet connection.");
    }
    fake.clear_scripts();

    // The head arrived, then the body stopped: an empty reply, usage untouched.
    ScriptedAnswer cut = answer(200, std::string(R"({"transcript":"hello","usage":)") + full + "}");
    cut.cut_after = 20;
    fake.script(route, cut);
    const auto reply = quillora::usage::read_cloud_reply(http, request, cache);
    EXPECT_FALSE(reply.transcript.has_value());
    EXPECT_FALSE(cache.snapshot().has_value());
}

}  // namespace
