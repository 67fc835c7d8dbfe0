// Sign-in completion, renewal, the token on demand, status and sign-out,
// against the fake backend with an injected clock.

#include "auth/accounts.h"
#include "common/files.h"
#include "support/fake_backend/fake_backend.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quillora::auth::Accounts;
using quillora::auth::BackendConfig;
using quillora::auth::Session;
using quillora::common::JsonValue;
using quillora::common::parse_json;
using quillora::test::FakeBackend;
using quillora::test::FakeUser;
using quillora::test::ScriptedAnswer;
using quillora::test::answer;

// Drives sign-in completion, renewal, the token on demand, status and sign-out against a fake
// backend that logs every request and can play scripted answers. A fixture ties an Accounts object
// to the fake's base URL, an HTTP client, a temporary auth file and an atomic clock that tests
// move by hand, so expiry windows are reached without waiting. Most tests sign in first and may
// move the clock up to the renewal margin. They then clear the log, count requests per route, and
// compare the in-memory session with the saved file. Threaded tests use delayed scripted answers
// to force renewal, status and sign-out to overlap.
const std::string refresh_route = "POST /auth/v1/token?grant_type=refresh_token";
const std::string profile_route = "GET /rest/v1/profiles";

// Every case uses expires_in 3600 and issue time 1000, so expires_at must be 1000 + 3600 = 4600.
// The name is expected from full_name, else name. The avatar is expected from avatar_url, else
// picture. Metadata that is not an object gives empty values.
TEST(TokenReply, NameAvatarAndFieldRules) {
    struct Case {
        const char* user;
        const char* name;
        const char* avatar;
    };
    // A null full_name falls back to name, and so does a numeric avatar_url to picture. An
    // empty-string full_name is kept as the empty name without any fallback.
    const Case cases[] = {
        {R"({"id":"u","user_metadata":{"full_name":"Full","name":"Short","avatar_url":"A","picture":"P"}})", "Full", "A"},
        {R"({"id":"u","user_metadata":{"full_name":null,"name":"Short","picture":"P"}})", "Short", "P"},
        {R"({"id":"u","user_metadata":{"full_name":"","name":"Short","avatar_url":7,"picture":"P"}})", "", "P"},
        {R"({"id":"u","user_metadata":["full_name","x"]})", "", ""},
        {R"({"id":"u"})", "", ""},
    };
    for (const auto& c : cases) {
        // The user object is spliced in as raw text, so malformed metadata goes through the same
        // JSON reader as a real reply.
        const auto reply = parse_json(std::string(R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":)") +
                                      c.user + "}");
        const Session s = quillora::auth::session_from_token(quillora::auth::read_token_response(reply), 1000);
        EXPECT_EQ(s.user.name, c.name) << c.user;
        EXPECT_EQ(s.user.avatar_url, c.avatar) << c.user;
        EXPECT_EQ(s.expires_at, 4600u);
        // No case carries email or created_at, so both must come out empty.
        EXPECT_EQ(s.user.email, "");
        EXPECT_EQ(s.user.created_at, "");
    }

    // A key given twice keeps its last value; null e-mail reads as empty.
    const auto twice = parse_json(
        R"({"access_token":"old","access_token":"new","refresh_token":"r","expires_in":18446744073709551615,)"
        R"("user":{"id":"u","email":null,"created_at":"2026"},"other":1})");
    // expires_in is the largest 64-bit unsigned value, so adding the issue time 10 would wrap. The
    // expectation below requires the sum to saturate instead.
    const Session s = quillora::auth::session_from_token(quillora::auth::read_token_response(twice), 10);
    EXPECT_EQ(s.access_token, "new");
    EXPECT_EQ(s.expires_at, UINT64_MAX);  // held at the top instead of wrapping
    EXPECT_EQ(s.user.created_at, "2026");

    // Each reply must be rejected with a JsonError. The cases are: a non-object root, an
    // expires_in that is negative, fractional or a string, a user that lacks id or is not an
    // object, a missing refresh_token, and a non-string email.
    for (const char* bad : {
             "null",
             R"({"access_token":"a","refresh_token":"r","expires_in":-1,"user":{"id":"u"}})",
             R"({"access_token":"a","refresh_token":"r","expires_in":1.5,"user":{"id":"u"}})",
             R"({"access_token":"a","refresh_token":"r","expires_in":"60","user":{"id":"u"}})",
             R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"email":"e"}})",
             R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":"u"})",
             R"({"access_token":"a","expires_in":60,"user":{"id":"u"}})",
             R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"id":"u","email":5}})",
         }) {
        EXPECT_THROW(quillora::auth::read_token_response(parse_json(bad)), quillora::common::JsonError) << bad;
    }
}

class AccountsTest : public ::testing::Test {
protected:
    // The session file is pointed into the temporary directory before any test signs in. One user
    // is registered with a token-side name and avatar that profile answers may override.
    AccountsTest() : accounts(BackendConfig{fake.base_url(), FakeBackend::publishable_key}, [this] { return now.load(); }) {
        accounts.store.set_auth_file_path(auth_file());
        fake.add_user(FakeUser{"user-1", "ann@example.com", "secret1", "Ann Token", "https://token/a.png"});
    }

    std::filesystem::path auth_file() const { return dir.path() / "auth.json"; }

    // Completes a sign-in with a fresh token reply issued by the fake for the registered user.
    quillora::auth::AuthStatus sign_in() {
        return quillora::auth::finish_sign_in(accounts, http, parse_json(fake.issue_tokens("ann@example.com")));
    }

    // Signs in, then moves the clock so that the token is due for renewal.
    void sign_in_due() {
        sign_in();
        // With the default 3600-second lifetime, this leaves exactly 60 seconds, the margin at
        // which renewal becomes due. Clearing the log afterwards makes request counts cover only
        // what the test does next.
        now += 3600 - 60;
        fake.clear_log();
    }

    // The client retries once by itself when a reused connection is found
    // closed, so a dropped connection is scripted for every request.
    static ScriptedAnswer dropped() {
        ScriptedAnswer a;
        a.drop = true;
        return a;
    }

    FakeBackend fake;
    quillora::common::HttpClient http;
    quillora::test::TempDir dir;
    // Seconds; atomic because threaded tests read it from several callers while the main thread
    // may advance it.
    std::atomic<std::uint64_t> now{1'700'000'000};
    // Declared last because its initializer reads fake.base_url() and its clock reads now. Members
    // are built in declaration order, so moving it up would use them before construction.
    Accounts accounts;
};

// Only the first profile row supplies the name. An empty avatar_url there leaves the token's
// avatar in place.
TEST_F(AccountsTest, SignInFetchesTheProfileAndSavesTheSession) {
    fake.set_profile_rows("user-1", R"([{"full_name":"Ann Profile","avatar_url":""},{"full_name":"Second"}])");
    const auto status = sign_in();
    ASSERT_TRUE(status.user.has_value());
    EXPECT_TRUE(status.configured);
    EXPECT_EQ(status.user->name, "Ann Profile");
    EXPECT_EQ(status.user->avatar_url, "https://token/a.png");  // empty profile value: token's stays
    EXPECT_EQ(status.user->email, "ann@example.com");

    const auto profile = fake.requests_to(profile_route);
    ASSERT_EQ(profile.size(), 1u);
    // The query filters by user id and selects only the two columns a profile may override.
    EXPECT_EQ(profile[0].target, "/rest/v1/profiles?id=eq.user-1&select=full_name,avatar_url");
    EXPECT_EQ(profile[0].header("apikey"), FakeBackend::publishable_key);
    // The profile read is authorised with the session's own access token as well as the
    // publishable key.
    EXPECT_EQ(profile[0].header("Authorization"), "Bearer " + accounts.store.session()->access_token);

    const auto saved = quillora::auth::load_session_file(auth_file());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, *accounts.store.session());
    // The saved expiry is the sign-in time plus the fake's 3600-second lifetime.
    EXPECT_EQ(saved->expires_at, now + 3600);
}

// Each answer must leave the token name: an empty list, an empty full_name, a repeated key, an
// object instead of a list, a non-string name, or text that is not JSON. A repeated key here is
// dropped, unlike in the token reply.
TEST_F(AccountsTest, ProfileAnswersThatLeaveTheTokenName) {
    for (const char* rows : {"[]", R"([{"full_name":""}])", R"([{"full_name":"X","full_name":"Y"}])",
                             R"({"full_name":"X"})", R"([{"full_name":5}])", "not json"}) {
        fake.set_profile_rows("user-1", rows);
        EXPECT_EQ(sign_in().user->name, "Ann Token") << rows;
    }
    // A server error on the profile read does not fail the sign-in.
    fake.script(profile_route, answer(500, R"({"message":"down"})"));
    EXPECT_EQ(sign_in().user->name, "Ann Token");
    // Past 1 MiB the answer is not read at all.
    const std::string rows = R"([{"full_name":"Big"}])";
    // A body one byte over 1048576 is not read, so the profile is ignored. The next body is
    // exactly 1048576 bytes and is still used.
    fake.set_profile_rows("user-1", rows + std::string((1 << 20) - rows.size() + 1, ' '));
    EXPECT_EQ(sign_in().user->name, "Ann Token");
    fake.set_profile_rows("user-1", rows + std::string((1 << 20) - rows.size(), ' '));
    EXPECT_EQ(sign_in().user->name, "Big");
}

// The id contains a space, an ampersand, an equals sign and an asterisk. It must be
// percent-encoded so it stays one eq filter instead of adding a second select parameter.
TEST_F(AccountsTest, UserIdIsPercentEncodedInTheProfileQuery) {
    FakeUser eve;
    eve.id = "u 1&select=*";
    eve.email = "eve@example.com";
    eve.password = "secret1";
    fake.add_user(eve);
    fake.set_profile_rows("u 1&select=*", R"([{"full_name":"Eve"}])");
    const auto status =
        quillora::auth::finish_sign_in(accounts, http, parse_json(fake.issue_tokens("eve@example.com")));
    EXPECT_EQ(status.user->name, "Eve");
    EXPECT_EQ(fake.requests_to(profile_route).at(0).target,
              "/rest/v1/profiles?id=eq.u%201%26select%3D%2A&select=full_name,avatar_url");
}

// An empty JsonValue as the reply must raise the fixed sentence and leave both the in-memory
// session and the saved file untouched.
TEST_F(AccountsTest, UnreadableSignInReplyKeepsTheEarlierSession) {
    sign_in();
    const Session before = *accounts.store.session();
    try {
        quillora::auth::finish_sign_in(accounts, http, JsonValue());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected answer from the sign-in server.");
    }
    EXPECT_EQ(accounts.store.session(), before);
    EXPECT_EQ(quillora::auth::load_session_file(auth_file()), before);
}

// A refusal with an error code, and a 200 with an empty body, both end the session. The session
// and the file are removed after exactly one request, with no retry.
TEST_F(AccountsTest, RenewalRefusedOrUnreadableSignsOut) {
    for (const auto& reply : {answer(400, R"({"error_code":"refresh_token_not_found"})"), answer(200, "")}) {
        sign_in_due();
        fake.script(refresh_route, reply);
        const auto status = quillora::auth::refresh_session(accounts, http);
        EXPECT_FALSE(status.user.has_value());
        EXPECT_FALSE(accounts.store.has_session());
        EXPECT_FALSE(std::filesystem::exists(auth_file()));
        EXPECT_EQ(fake.count(refresh_route), 1u);
    }
}

// A connection dropped on every attempt counts as offline. The session and the file stay
// byte-for-byte the same, and no profile read follows.
TEST_F(AccountsTest, RenewalWithoutNetworkKeepsSessionAndFile) {
    sign_in_due();
    const auto file_before = quillora::common::read_file(auth_file());
    fake.script_always(refresh_route, dropped());
    const auto status = quillora::auth::refresh_session(accounts, http);
    EXPECT_TRUE(status.user.has_value());
    EXPECT_TRUE(accounts.store.has_session());
    EXPECT_EQ(quillora::common::read_file(auth_file()), file_before);
    EXPECT_EQ(fake.count(profile_route), 0u);
}

// Renewal sends only the refresh token as the body and no bearer. The fake then invalidates the
// old refresh token, so the new one must be what gets saved.
TEST_F(AccountsTest, RenewalRotatesTheTokensAndSavesThem) {
    sign_in_due();
    const Session old = *accounts.store.session();
    quillora::auth::refresh_session(accounts, http);
    const auto sent = fake.requests_to(refresh_route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"refresh_token":")" + old.refresh_token + "\"}");
    EXPECT_FALSE(sent[0].has_header("Authorization"));

    const Session renewed = *accounts.store.session();
    EXPECT_NE(renewed.access_token, old.access_token);
    EXPECT_EQ(renewed.expires_at, now + 3600);
    EXPECT_FALSE(fake.refresh_token_valid(old.refresh_token));
    EXPECT_EQ(quillora::auth::load_session_file(auth_file()), renewed);
}

// After sign-in, adding 3539 seconds leaves 61, so the cached token is handed out with no request.
// One more second leaves 60, which triggers exactly one renewal and a new token.
TEST_F(AccountsTest, ValidTokenIsHandedOutUntilSixtySecondsAreLeft) {
    sign_in();
    fake.clear_log();
    const std::string first = quillora::auth::valid_access_token(accounts, http);
    now += 3539;
    EXPECT_EQ(quillora::auth::valid_access_token(accounts, http), first);
    EXPECT_TRUE(fake.requests().empty());
    now += 1;
    const std::string second = quillora::auth::valid_access_token(accounts, http);
    EXPECT_NE(second, first);
    EXPECT_EQ(fake.count(refresh_route), 1u);
}

// The transport and auth kinds are caught first and turned into labels. The expected sentences
// therefore match only when the thrown error is neither kind.
TEST_F(AccountsTest, ValidTokenFailuresAreTheTwoSentences) {
    auto failure = [&] {
        try {
            quillora::auth::valid_access_token(accounts, http);
            return std::string("no failure");
        } catch (const quillora::common::TransportError&) {
            return std::string("transport kind");
        } catch (const quillora::common::AuthError&) {
            return std::string("auth kind");
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
    };
    // With no session, the sign-in sentence comes back before any request is made.
    EXPECT_EQ(failure(), "Sign in to use Quillora Ultra.");
    EXPECT_TRUE(fake.requests().empty());

    // The backend answers, but the new token lives only 60 seconds.
    fake.set_expires_in(60);
    // The renewal succeeds, but its 60-second token is due again at once. It is reported with the
    // connection sentence after a single refresh request.
    sign_in_due();
    EXPECT_EQ(failure(), "Can't reach Quillora's server to renew your sign-in. Check your internet connection.");
    EXPECT_EQ(fake.count(refresh_route), 1u);

    fake.set_expires_in(3600);
    // A full hour puts the token past expiry. With every refresh dropped, the same sentence
    // follows.
    now += 3600;
    fake.script_always(refresh_route, dropped());
    EXPECT_EQ(failure(), "Can't reach Quillora's server to renew your sign-in. Check your internet connection.");

    fake.clear_scripts();
    // A refused renewal signs out, so the sentence asks the user to sign in again.
    fake.script(refresh_route, answer(400, R"({"error_code":"bad"})"));
    EXPECT_EQ(failure(), "Sign in to use Quillora Ultra.");
}

// The 200 ms delay keeps the first renewal in flight while the other four callers arrive. Only one
// refresh request may be logged, and every caller must end up with the stored token.
TEST_F(AccountsTest, ConcurrentCallersShareOneRenewal) {
    sign_in_due();
    ScriptedAnswer slow;
    slow.delay = 200ms;  // then the normal rotation
    fake.script(refresh_route, slow);

    std::vector<std::string> tokens(5);
    std::vector<std::thread> callers;
    for (auto& token : tokens) {
        // Each thread writes only its own slot, so the vector needs no lock.
        callers.emplace_back([&] { token = quillora::auth::valid_access_token(accounts, http); });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(fake.count(refresh_route), 1u);
    for (const auto& token : tokens) EXPECT_EQ(token, accounts.store.session()->access_token);
}

// With a 150 ms time-out against a 2-second hang, every caller fails. Five logged requests means
// each caller makes its own attempt. The session survives because a time-out is not a refusal.
TEST_F(AccountsTest, ConcurrentCallersOfflineEachTryOnce) {
    sign_in_due();
    // Every renewal runs into the time-out.
    accounts.backend.auth_timeout = 150ms;
    ScriptedAnswer hang;
    hang.delay = 2s;
    fake.script_always(refresh_route, hang);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 5; ++i) {
        callers.emplace_back([&] {
            try {
                quillora::auth::valid_access_token(accounts, http);
            } catch (const std::runtime_error&) {
                ++failures;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failures, 5);
    EXPECT_EQ(fake.count(refresh_route), 5u);
    EXPECT_TRUE(accounts.store.has_session());
}

TEST_F(AccountsTest, SignOutDuringASlowRenewalStaysSignedOut) {
    sign_in_due();
    // A successful renewal answer that arrives after the sign-out.
    ScriptedAnswer late = answer(200, fake.issue_tokens("ann@example.com"));
    late.delay = 400ms;
    fake.script(refresh_route, late);

    std::thread renewal([&] { quillora::auth::refresh_session(accounts, http); });
    while (fake.count(refresh_route) == 0) std::this_thread::sleep_for(2ms);
    // By now the renewal request is logged and its answer is still delayed, so sign-out overlaps
    // it. The late success must not bring back the session or the file.
    const auto status = quillora::auth::sign_out(accounts, http);
    renewal.join();

    EXPECT_FALSE(status.user.has_value());
    EXPECT_FALSE(accounts.store.has_session());
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

// The status call holds a copy of the fresh session while its profile read waits 400 ms. Meanwhile
// the clock passes expiry and a renewal rotates the tokens. The renewed tokens must remain in
// memory and on disk, and the stored refresh token must still be valid at the fake.
TEST_F(AccountsTest, SlowStatusNeverOverwritesARenewedSession) {
    sign_in();
    fake.clear_log();
    ScriptedAnswer slow_profile = answer(200, "[]");
    slow_profile.delay = 400ms;
    fake.script(profile_route, slow_profile);
    // The status command copies the session while it is still fresh...
    std::thread status([&] { quillora::auth::auth_status(accounts, http); });
    while (fake.count(profile_route) == 0) std::this_thread::sleep_for(2ms);
    // ...and a renewal rotates the tokens before that copy is saved.
    now += 3600;
    const std::string renewed = quillora::auth::valid_access_token(accounts, http);
    status.join();

    ASSERT_TRUE(accounts.store.session().has_value());
    EXPECT_EQ(accounts.store.session()->access_token, renewed);
    EXPECT_EQ(quillora::auth::load_session_file(auth_file())->access_token, renewed);
    EXPECT_TRUE(fake.refresh_token_valid(accounts.store.session()->refresh_token));
}

// Sign-out lands while the sign-in's profile read is delayed. The completing sign-in must not save
// its session afterwards.
TEST_F(AccountsTest, SignOutDuringASignInCompletionStaysSignedOut) {
    ScriptedAnswer slow_profile = answer(200, "[]");
    slow_profile.delay = 400ms;
    fake.script(profile_route, slow_profile);
    std::thread signing_in([&] { sign_in(); });
    while (fake.count(profile_route) == 0) std::this_thread::sleep_for(2ms);
    quillora::auth::sign_out(accounts, http);
    signing_in.join();
    EXPECT_FALSE(accounts.store.has_session());
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

// With no session, status sends nothing. With one, it re-reads the profile without renewing a
// fresh token and rewrites the file, which is deleted beforehand to prove the write. When offline,
// it keeps the last known name.
TEST_F(AccountsTest, StatusRefreshesProfileAndRewritesTheFile) {
    EXPECT_FALSE(quillora::auth::auth_status(accounts, http).user.has_value());
    EXPECT_TRUE(fake.requests().empty());

    sign_in();
    fake.clear_log();
    std::filesystem::remove(auth_file());
    fake.set_profile_rows("user-1", R"([{"full_name":"Renamed"}])");
    const auto status = quillora::auth::auth_status(accounts, http);
    EXPECT_EQ(status.user->name, "Renamed");
    EXPECT_EQ(fake.count(profile_route), 1u);
    EXPECT_EQ(fake.count(refresh_route), 0u);
    EXPECT_EQ(quillora::auth::load_session_file(auth_file())->user.name, "Renamed");

    fake.script_always(profile_route, dropped());
    EXPECT_EQ(quillora::auth::auth_status(accounts, http).user->name, "Renamed");
}

// Sign-out sends the stored access token, even after expiry, with an empty object body. Local
// state is removed whatever the backend answers, and whether or not it can be reached.
TEST_F(AccountsTest, SignOutTellsTheBackendButNeverDependsOnIt) {
    // Nobody signed in: no request.
    EXPECT_FALSE(quillora::auth::sign_out(accounts, http).user.has_value());
    EXPECT_TRUE(fake.requests().empty());

    // An expired token is still sent; the refusal is ignored.
    sign_in();
    const std::string token = accounts.store.session()->access_token;
    now += 10'000;
    fake.script("POST /auth/v1/logout", answer(401, R"({"error_code":"bad_jwt"})"));
    EXPECT_FALSE(quillora::auth::sign_out(accounts, http).user.has_value());
    const auto logout = fake.requests_to("POST /auth/v1/logout");
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(logout[0].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(logout[0].body, "{}");
    EXPECT_FALSE(std::filesystem::exists(auth_file()));

    // Offline: the local session goes all the same.
    sign_in();
    fake.script_always("POST /auth/v1/logout", dropped());
    const auto status = quillora::auth::sign_out(accounts, http);
    EXPECT_TRUE(status.configured);
    EXPECT_FALSE(status.user.has_value());
    EXPECT_FALSE(accounts.store.has_session());
}

// The injected sleep records each wait and the renewal count at that moment, then advances the
// clock an hour. It returns false on its second call, which ends the task. The counts 1 and 2 show
// one renewal before the first sleep and one per hour after it.
TEST_F(AccountsTest, RefreshTaskRunsAtOnceThenHourly) {
    sign_in_due();
    auto client = std::make_shared<quillora::common::HttpClient>();
    std::vector<std::size_t> renewals_at_sleep;
    std::vector<std::chrono::seconds> sleeps;
    quillora::auth::token_refresh_task(
        accounts, [&] { return client; },
        [&](std::chrono::seconds d) {
            sleeps.push_back(d);
            renewals_at_sleep.push_back(fake.count(refresh_route));
            now += 3600;
            return sleeps.size() < 2;
        });
    EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{3600s, 3600s}));
    EXPECT_EQ(renewals_at_sleep, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
