// The cloud_usage command and the reply reader's handling of usage, against
// the fake backend.

#include "ultra/cloud.h"
#include "support/fake_backend/fake_backend.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quillora::common::parse_json;
using quillora::test::FakeBackend;
using quillora::test::ScriptedAnswer;
using quillora::test::answer;
using quillora::usage::UsageCache;

// Usage with a fractional limit, a negative used count and available_at set. The test checks that
// available_at comes back exactly.
const char* const full = R"({"window_used_secs":1800,"window_limit_secs":3600.5,"period_used_secs":-2,)"
                         R"("period_limit_secs":36000,"available":false,"available_at":1700000000123})";

class CloudUsage : public ::testing::Test {
protected:
    // Members are built in declaration order, so fake and now already exist when accounts takes
    // the fake's URL and a clock that reads now.
    CloudUsage()
        : accounts(quillora::auth::BackendConfig{fake.base_url(), FakeBackend::publishable_key},
                   [this] { return now.load(); }) {
        // Points the session store at a file in this test's temporary folder.
        accounts.store.set_auth_file_path(dir.path() / "auth.json");
        // Registers one user in the fake. sign_in() issues tokens for this user.
        fake.add_user(quillora::test::FakeUser{"user-1", "ann@example.com", "secret1", "Ann", ""});
    }

    // Finishes a sign-in with tokens issued straight by the fake, then clears the fake's log so
    // those requests do not count in later checks.
    void sign_in() {
        quillora::auth::finish_sign_in(accounts, http, parse_json(fake.issue_tokens("ann@example.com")));
        fake.clear_log();
    }

    // A GET to the transcribe URL that carries only the apikey header. Tests add the bearer
    // themselves.
    quillora::common::HttpRequest transcribe_get() const {
        return quillora::auth::with_api_key(quillora::common::http_get(quillora::usage::transcribe_url(accounts.backend)),
                                            accounts.backend);
    }

    // Turns one read_cloud_reply call into text: no failure, LimitReached with its prefix, or the
    // plain what() of any other exception. LimitReached is caught first so it can be told apart.
    std::string failure_of(const quillora::common::HttpRequest& request) {
        try {
            quillora::ultra::read_cloud_reply(http, request, cache);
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
    // Usage queries are a GET to the same path that transcriptions POST to.
    const std::string route = "GET /functions/v1/transcribe";
};

// Without a session, cloud_usage returns no status, which usage_json writes as null, and sends
// nothing.
TEST_F(CloudUsage, SignedOutAnswersNullWithoutARequest) {
    EXPECT_EQ(quillora::usage::usage_json(quillora::ultra::cloud_usage(accounts, http, cache)), "null");
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CloudUsage, QuerySendsKeyAndBearerAndStoresTheStatus) {
    sign_in();
    fake.set_usage(full);
    const auto status = quillora::ultra::cloud_usage(accounts, http, cache);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->available_at, 1700000000123u);
    EXPECT_EQ(cache.snapshot(), status);
    const auto sent = fake.requests_to(route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("apikey"), FakeBackend::publishable_key);
    // The bearer is the access token of the stored session.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + accounts.store.session()->access_token);
    EXPECT_TRUE(sent[0].body.empty());

    // Offline, or after signing out, the last snapshot is answered.
    ScriptedAnswer dropped;
    // With drop set, the fake gives no answer. script_always keeps this for every later request on
    // the route.
    dropped.drop = true;
    fake.script_always(route, dropped);
    // When the query gets no answer, cloud_usage returns the cached snapshot instead of failing.
    EXPECT_EQ(quillora::ultra::cloud_usage(accounts, http, cache), status);
    quillora::auth::sign_out(accounts, http);
    fake.clear_log();
    // Once signed out, it returns the snapshot without sending any request.
    EXPECT_EQ(quillora::ultra::cloud_usage(accounts, http, cache), status);
    EXPECT_TRUE(fake.requests().empty());
}

// The usage answer is capped at 1 MiB. One byte over gives no status, while exactly 1048576 bytes
// still reads.
TEST_F(CloudUsage, AnswerPastOneMebibyteIsNotRead) {
    sign_in();
    const std::string reply = std::string(R"({"usage":)") + full + "}";
    // reply plus this padding comes to 1048577 bytes. The cache is still empty, so there is no
    // snapshot to fall back on.
    fake.script(route, answer(200, reply + std::string((1 << 20) - reply.size() + 1, ' ')));
    EXPECT_EQ(quillora::ultra::cloud_usage(accounts, http, cache), std::nullopt);
    fake.script(route, answer(200, reply + std::string((1 << 20) - reply.size(), ' ')));
    EXPECT_TRUE(quillora::ultra::cloud_usage(accounts, http, cache).has_value());
}

TEST_F(CloudUsage, RefusalCarryingUsageReplacesTheSnapshotFirst) {
    sign_in();
    auto request = transcribe_get();
    // read_cloud_reply is called directly here, so the bearer is added by hand.
    request.header("Authorization", "Bearer " + accounts.store.session()->access_token);

    // The usage in the 429 reaches the cache before LimitReached is thrown.
    fake.script(route, answer(429, std::string(R"({"error":"limit_reached","usage":)") + full + "}"));
    EXPECT_EQ(failure_of(request),
              "LimitReached: Quillora Ultra limit reached for now. Download an on-device model in Models to keep "
              "dictating.");
    ASSERT_TRUE(cache.snapshot().has_value());
    EXPECT_FALSE(cache.snapshot()->available);

    // Answers without usage, with usage null, or with an unreadable usage
    // leave it; the failure texts follow the reply.
    const std::string unreadable_usage = R"({"message":"m","usage":{"window_used_secs":1}})";
    // Five answers queued in order, one for each failure_of call below.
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
    // None of the four failures, nor the 200 without usage, changed the stored snapshot.
    EXPECT_FALSE(cache.snapshot()->available);

    // A success with new usage replaces it again.
    fake.script(route, answer(200, R"({"usage":{"window_used_secs":0,"window_limit_secs":1,"period_used_secs":0,)"
                                   R"("period_limit_secs":1,"available":true}})"));
    // A 200 with neither transcript nor error is no failure. Its readable usage, which has no
    // available_at, replaces the snapshot.
    EXPECT_EQ(failure_of(request), "no failure");
    EXPECT_TRUE(cache.snapshot()->available);
}

// A request that gets no answer and a body cut short both raise the same unreachable sentence.
TEST_F(CloudUsage, NoAnswerAndABrokenBodyAreTheUnreachableSentence) {
    sign_in();
    auto request = transcribe_get();
    // A short timeout keeps the unanswered request from holding up the test.
    request.time_out(300ms);
    ScriptedAnswer dropped;
    dropped.drop = true;
    fake.script_always(route, dropped);
    try {
        quillora::ultra::read_cloud_reply(http, request, cache);
        FAIL();
    } catch (const quillora::common::TransportError& e) {
        EXPECT_STREQ(e.what(), "Can't reach Quillora Ultra. Check your internet connection.");
    }
    // Removes the always-drop script so the next queued answer is used.
    fake.clear_scripts();

    // The head arrived, then the body stopped: a failure the caller can fall
    // back from, never an empty transcript; usage untouched.
    ScriptedAnswer cut = answer(200, std::string(R"({"transcript":"hello","usage":)") + full + "}");
    // Twenty bytes end inside the transcript string, before any usage arrives.
    cut.cut_after = 20;
    fake.script(route, cut);
    EXPECT_EQ(failure_of(request), "Can't reach Quillora Ultra. Check your internet connection.");
    // Nothing in this test stored usage, so the cache stays empty.
    EXPECT_FALSE(cache.snapshot().has_value());
}

}  // namespace
