// The e-mail and password account commands: the input checks, their order,
// the exact requests, and what each reply leads to, against the fake backend.

#include "auth/account_commands.h"
#include "common/files.h"
#include "support/fake_backend/fake_backend.h"
#include "support/raw_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using quillora::auth::Accounts;
using quillora::auth::BackendConfig;
using quillora::auth::CodeStatus;
using quillora::common::AuthError;
using quillora::common::TransportError;
using quillora::test::auth_refusal;
using quillora::test::FakeBackend;
using quillora::test::FakeUser;
using quillora::test::ScriptedAnswer;
using quillora::test::answer;
namespace auth = quillora::auth;

// The one message for a too-short password, shared by several tests.
const std::string password_message = "Use at least 8 characters for your password.";

FakeUser user(std::string id, std::string email, std::string password) {
    FakeUser u;
    u.id = std::move(id);
    u.email = std::move(email);
    u.password = std::move(password);
    return u;
}

// The error text of `f`, or nullopt when it did not fail.
std::optional<std::string> failure_of(const std::function<void()>& f) {
    // Any std::exception is caught, so local input errors and backend refusals both come back as
    // their text. nullopt means f returned normally.
    try {
        f();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

TEST(AccountChecks, ValidateEmail) {
    struct Case {
        const char* input;
        const char* cleaned;  // nullptr: refused
    };
    // Blanks, including no-break and ideographic spaces, are trimmed only at the ends, and case is
    // folded with full Unicode mapping. A valid address needs text before the first "@", a dot in
    // the domain part with text on both sides, and no blank inside.
    const Case cases[] = {
        {"  Ann.Lee@Example.COM \t\n", "ann.lee@example.com"},
        {"\u00a0ann@example.com\u00a0", "ann@example.com"},  // no-break spaces at the ends
        {"\u3000ann@example.com\u2029", "ann@example.com"},
        {"\u00c9MILE@CAF\u00c9.FR", "\u00e9mile@caf\u00e9.fr"},
        {"\u0130VA@X.COM", "i\u0307va@x.com"},  // full Unicode mapping, not ASCII or Turkish rules
        {"a@b@c.com", "a@b@c.com"},             // a further "@" in the domain part passes
        {"a@b.c", "a@b.c"},
        {"@a@b.com", nullptr},
        {"a@bcom", nullptr},
        {"a@.com", nullptr},
        {"a@b.com.", nullptr},
        {"a b@c.com", nullptr},
        {"a\tb@c.com", nullptr},
        {"a@b.\u00a0com", nullptr},
        {"ann.example.com", nullptr},
        {"a@", nullptr},
        {"", nullptr},
        {" \u00a0 ", nullptr},
    };
    // A refused input must throw exactly the shared message, and an accepted one must equal its
    // cleaned form. A case meant to be refused that passes fails through EXPECT_NE.
    for (const auto& c : cases) {
        try {
            const std::string cleaned = auth::validate_email(c.input);
            EXPECT_NE(c.cleaned, nullptr) << c.input << " passed as " << cleaned;
            if (c.cleaned != nullptr) {
                EXPECT_EQ(cleaned, c.cleaned) << c.input;
            }
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.cleaned, nullptr) << c.input;
            EXPECT_STREQ(e.what(), "Enter a valid email address.") << c.input;
        }
    }
}

TEST(AccountChecks, RequireCode) {
    struct Case {
        const char* input;
        const char* cleaned;  // nullptr: refused
    };
    // Blanks of any width and ASCII hyphens are dropped anywhere, and what remains must be 6 to 10
    // ASCII digits. So "-1-2-3-4-5-6-7-8-9-0-" cleans to ten digits, while six hyphens clean to
    // nothing and are refused.
    const Case cases[] = {
        {"123456", "123456"},
        {"123 456", "123456"},
        {"12-34-56", "123456"},
        {" 1\u00a02\t3-4\u300056 ", "123456"},
        {"1234567890", "1234567890"},
        {"-1-2-3-4-5-6-7-8-9-0-", "1234567890"},
        {"12\u201334\u201356", nullptr},  // en dash is not dropped
        {"12\u221234\u221256", nullptr},  // nor the minus sign
        {"12345", nullptr},
        {"12 34 5", nullptr},
        {"12345678901", nullptr},
        {"\uff11\uff12\uff13\uff14\uff15\uff16", nullptr},  // full-width digits
        {"\u0661\u0662\u0663\u0664\u0665\u0666", nullptr},  // Arabic-Indic digits
        {"12345a", nullptr},
        {"", nullptr},
        {"------", nullptr},
    };
    for (const auto& c : cases) {
        try {
            const std::string cleaned = auth::require_code(c.input);
            EXPECT_NE(c.cleaned, nullptr) << c.input << " passed as " << cleaned;
            if (c.cleaned != nullptr) {
                EXPECT_EQ(cleaned, c.cleaned) << c.input;
            }
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(c.cleaned, nullptr) << c.input;
            EXPECT_STREQ(e.what(), "Enter the code from the email.") << c.input;
        }
    }
}

TEST(AccountChecks, PasswordRuleCountsCharactersNotBytes) {
    // Seven characters in 14 and in 28 bytes are refused; eight pass.
    for (const char* short_one : {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                                  "\U0001f642\U0001f642\U0001f642\U0001f642\U0001f642\U0001f642\U0001f642",
                                  "1234567", ""}) {
        // Each short input must fail with exactly the password message. The empty string counts as
        // zero characters.
        EXPECT_EQ(failure_of([&] { auth::check_password_rule(short_one); }), password_message) << short_one;
    }
    // Eight blanks pass, so the rule counts characters and does not trim.
    for (const char* long_enough : {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "12345678", "        "}) {
        EXPECT_EQ(failure_of([&] { auth::check_password_rule(long_enough); }), std::nullopt) << long_enough;
    }
}

class AccountCommandsTest : public ::testing::Test {
protected:
    // fake is declared before accounts, so its base URL exists when accounts is built. dir is
    // constructed before this body runs, which auth_file needs.
    AccountCommandsTest() : accounts(BackendConfig{fake.base_url(), FakeBackend::publishable_key}) {
        // Every session stored in these tests goes to auth.json in the test's own temporary
        // directory.
        accounts.store.set_auth_file_path(auth_file());
    }

    std::filesystem::path auth_file() const { return dir.path() / "auth.json"; }

    // Nothing signed in, in memory or on disk.
    void expect_nothing_stored() {
        EXPECT_FALSE(accounts.store.has_session());
        EXPECT_FALSE(std::filesystem::exists(auth_file()));
    }

    // The requests to the authentication API, as "METHOD target".
    std::vector<quillora::test::LoggedRequest> auth_requests() const {
        std::vector<quillora::test::LoggedRequest> out;
        // rfind at 0 keeps only paths that start with /auth/v1/, leaving out other backend
        // requests such as profile reads.
        for (auto& r : fake.requests())
            if (r.path.rfind("/auth/v1/", 0) == 0) out.push_back(r);
        return out;
    }

    // Members are built top to bottom and destroyed in reverse. So accounts is destroyed before
    // the directory and the fake it uses.
    FakeBackend fake;
    quillora::common::HttpClient http;
    quillora::test::TempDir dir;
    Accounts accounts;
};

TEST_F(AccountCommandsTest, LocalChecksRunInOrderBeforeAnyRequest) {
    const std::string email_message = "Enter a valid email address.";
    const std::string code_message = "Enter the code from the email.";
    // Each command gets inputs that fail at a chosen check, with every earlier argument valid, so
    // the expected message pins down the order of the checks. For reset_password the password
    // comes first, then the address, then the code.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { auth::sign_in(accounts, http, "", ""); }, email_message},
        {[&] { auth::sign_in(accounts, http, "ann@example.com", ""); }, "Enter your password."},
        {[&] { auth::sign_up(accounts, http, "bad", "short", ""); }, email_message},
        {[&] { auth::sign_up(accounts, http, "ann@example.com", "short", "Ann"); }, password_message},
        {[&] { auth::confirm_email(accounts, http, "bad", "bad"); }, email_message},
        {[&] { auth::confirm_email(accounts, http, "ann@example.com", "12-345"); }, code_message},
        {[&] { auth::resend_code(accounts, http, "ann@"); }, email_message},
        {[&] { auth::forgot_password(accounts, http, "@ann.com"); }, email_message},
        // The new password is looked at before the address and the code.
        {[&] { auth::reset_password(accounts, http, "bad", "bad", "short"); }, password_message},
        {[&] { auth::reset_password(accounts, http, "bad", "bad", "long enough"); }, email_message},
        {[&] { auth::reset_password(accounts, http, "ann@example.com", "bad", "long enough"); }, code_message},
    };
    for (const auto& [command, message] : cases) EXPECT_EQ(failure_of(command), message);
    // No request reached the fake at all, so every one of these checks runs locally.
    EXPECT_TRUE(fake.requests().empty());
    expect_nothing_stored();
}

// Sign up, confirm, forget the password, reset it and sign in with the new
// one, against the fake's own behaviour; then the exact bytes of every request.
TEST_F(AccountCommandsTest, WholeEmailFlowSendsExactRequests) {
    // The address is trimmed and lowercased. The password goes out exactly as typed, with its
    // space and umlauts. The name loses the no-break space and tab at its ends.
    const CodeStatus signed_up = auth::sign_up(accounts, http, "  Ann@Example.com ", "p\u00e4ss w\u00f6rd",
                                               " \u00a0Ann Lee\t");
    // Without confirmation turned on, the fake answers with no token, so a code is needed and
    // nothing is stored.
    EXPECT_TRUE(signed_up.needs_code);
    EXPECT_TRUE(signed_up.status.configured);
    EXPECT_FALSE(signed_up.status.user.has_value());
    expect_nothing_stored();

    // The capitals are folded before sending, so the fake files the code under the lowercase
    // address.
    auth::resend_code(accounts, http, "ANN@example.com");
    const std::string signup_code = fake.last_code("ann@example.com", "signup").value();
    // The code is typed as its first three digits, a spaced hyphen, then the rest. The blanks and
    // hyphen are stripped before it is sent.
    const auto confirmed = auth::confirm_email(accounts, http, "ann@example.com",
                                               signup_code.substr(0, 3) + " - " + signup_code.substr(3));
    ASSERT_TRUE(confirmed.user.has_value());
    EXPECT_EQ(confirmed.user->email, "ann@example.com");
    EXPECT_EQ(confirmed.user->name, "Ann Lee");  // the trimmed name sent at sign-up
    const std::string confirm_token = accounts.store.session()->access_token;
    // The file written to disk matches the in-memory session exactly.
    EXPECT_EQ(auth::load_session_file(auth_file()), accounts.store.session());

    auth::forgot_password(accounts, http, "ann@example.com");
    const std::string recovery_code = fake.last_code("ann@example.com", "recovery").value();
    const auto reset = auth::reset_password(accounts, http, "ann@example.com", recovery_code, "n\u00e9w passw\u00f6rd");
    ASSERT_TRUE(reset.user.has_value());
    const std::string reset_token = accounts.store.session()->access_token;
    EXPECT_NE(reset_token, confirm_token);  // the session comes from the verify reply
    EXPECT_EQ(auth::load_session_file(auth_file()), accounts.store.session());
    // The fake now holds the new password, so the password change took effect.
    EXPECT_EQ(fake.user_by_email("ann@example.com")->password, "n\u00e9w passw\u00f6rd");

    const CodeStatus signed_in = auth::sign_in(accounts, http, "ann@example.com", "n\u00e9w passw\u00f6rd");
    EXPECT_FALSE(signed_in.needs_code);
    EXPECT_EQ(signed_in.status.user->email, "ann@example.com");

    struct Expected {
        std::string target;
        std::string body;
        std::string bearer;  // "" for none
    };
    // Seven auth requests are expected in this order. Bodies list keys alphabetically and keep
    // non-ASCII text unescaped. Only the password change carries a bearer: the token from the
    // recovery verify.
    const Expected expected[] = {
        {"POST /auth/v1/signup",
         R"({"data":{"full_name":"Ann Lee"},"email":"ann@example.com","password":"päss wörd"})", ""},
        {"POST /auth/v1/resend", R"({"email":"ann@example.com","type":"signup"})", ""},
        {"POST /auth/v1/verify", R"({"email":"ann@example.com","token":")" + signup_code + R"(","type":"signup"})", ""},
        {"POST /auth/v1/recover", R"({"email":"ann@example.com"})", ""},
        {"POST /auth/v1/verify",
         R"({"email":"ann@example.com","token":")" + recovery_code + R"(","type":"recovery"})", ""},
        {"PUT /auth/v1/user", R"({"password":"néw passwörd"})", reset_token},
        {"POST /auth/v1/token?grant_type=password", R"({"email":"ann@example.com","password":"néw passwörd"})",
         ""},
    };
    const auto sent = auth_requests();
    // The count is checked first, so the index loop cannot read past expected.
    ASSERT_EQ(sent.size(), std::size(expected));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& r = sent[i];
        EXPECT_EQ(r.method + " " + r.target, expected[i].target) << i;
        EXPECT_EQ(r.body, expected[i].body) << i;
        // Every request carries the publishable key and the JSON content type.
        EXPECT_EQ(r.header("apikey"), FakeBackend::publishable_key) << i;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << i;
        // Requests with no expected bearer must have no Authorization header at all.
        if (expected[i].bearer.empty()) {
            EXPECT_FALSE(r.has_header("Authorization")) << i;
        } else {
            EXPECT_EQ(r.header("Authorization"), "Bearer " + expected[i].bearer) << i;
        }
    }
}

TEST_F(AccountCommandsTest, SignUpReplyDecidesBetweenCodeAndSession) {
    // Replies without `access_token`, objects or not, ask for the code.
    for (const char* reply : {R"({"id":"u","email":"ann@example.com"})", "", R"(["access_token"])",
                              R"({"session":{"access_token":"a"}})"}) {
        // Each round scripts a new reply for the signup path.
        fake.script("POST /auth/v1/signup", answer(200, reply));
        const CodeStatus s = auth::sign_up(accounts, http, "ann@example.com", "password1", "Ann");
        EXPECT_TRUE(s.needs_code) << reply;
        EXPECT_FALSE(s.status.user.has_value()) << reply;
    }
    // `access_token` of any value means a token reply, which must be whole.
    for (const char* reply : {R"({"access_token":"a","user":{"id":"u"}})", R"({"access_token":null})"}) {
        // Even null as the value leads to the full token parse, which both replies fail.
        fake.script("POST /auth/v1/signup", answer(200, reply));
        EXPECT_EQ(failure_of([&] { auth::sign_up(accounts, http, "ann@example.com", "password1", "Ann"); }),
                  "Unexpected answer from the sign-in server.")
            << reply;
    }
    // None of the rounds above stored a session or fetched a profile.
    expect_nothing_stored();
    EXPECT_EQ(fake.count("GET /rest/v1/profiles"), 0u);

    // A backend that needs no confirmation signs in at once.
    fake.set_confirm_on_signup(true);
    // With confirmation off, the reply holds a session at once. The name of two spaces is trimmed
    // to empty.
    const CodeStatus s = auth::sign_up(accounts, http, "bo@example.com", "password1", "  ");
    EXPECT_FALSE(s.needs_code);
    ASSERT_TRUE(s.status.user.has_value());
    EXPECT_EQ(s.status.user->email, "bo@example.com");
    // The session is saved to disk as soon as sign-up returns it.
    EXPECT_EQ(auth::load_session_file(auth_file()), accounts.store.session());
    // A name of blanks goes out as the empty text.
    EXPECT_EQ(fake.requests_to("POST /auth/v1/signup").back().body,
              R"({"data":{"full_name":""},"email":"bo@example.com","password":"password1"})");
}

TEST_F(AccountCommandsTest, UnconfirmedSignInAsksForTheCodeEvenWhenNoMailGoesOut) {
    // The account is left unconfirmed. The log is cleared so that only the sign-in's requests are
    // counted.
    auth::sign_up(accounts, http, "ann@example.com", "password1", "Ann");
    fake.clear_log();
    // The resend is refused for rate limit, yet sign_in still answers needs_code without throwing.
    fake.script("POST /auth/v1/resend", auth_refusal(429, "over_email_send_rate_limit", "email rate limit exceeded"));

    // The capitalized address is folded before the resend body is built.
    const CodeStatus s = auth::sign_in(accounts, http, "Ann@Example.com", "password1");
    EXPECT_TRUE(s.needs_code);
    EXPECT_FALSE(s.status.user.has_value());
    expect_nothing_stored();
    const auto resend = fake.requests_to("POST /auth/v1/resend");
    ASSERT_EQ(resend.size(), 1u);
    EXPECT_EQ(resend[0].body, R"({"email":"ann@example.com","type":"signup"})");

    // When the new code does go out, the flow goes on with it.
    ASSERT_TRUE(auth::sign_in(accounts, http, "ann@example.com", "password1").needs_code);
    const auto confirmed =
        auth::confirm_email(accounts, http, "ann@example.com", fake.last_code("ann@example.com").value());
    EXPECT_TRUE(confirmed.user.has_value());
}

TEST_F(AccountCommandsTest, SignInRefusalsAreTheBackendsSentence) {
    fake.add_user(user("user-1", "ann@example.com", "password1"));
    // For a wrong password, the AuthError keeps both the backend's code and its sentence.
    try {
        auth::sign_in(accounts, http, "ann@example.com", "wrong password");
        // Reached only if sign_in returned instead of throwing.
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "invalid_credentials");
        EXPECT_STREQ(e.what(), "Wrong email or password.");
    }
    // The code decides, never the sentence: another code with the same
    // words is an ordinary refusal, and no code is sent.
    fake.script("POST /auth/v1/token", auth_refusal(400, "unexpected_failure",
                                                     "Confirm your email first: enter the code we sent you."));
    EXPECT_EQ(failure_of([&] { auth::sign_in(accounts, http, "ann@example.com", "password1"); }),
              "Confirm your email first: enter the code we sent you.");
    // The confirm-sounding sentence alone triggered no resend.
    EXPECT_EQ(fake.count("POST /auth/v1/resend"), 0u);
    expect_nothing_stored();

    // A password of blanks is a password: it is sent as typed.
    fake.add_user(user("user-2", "bo@example.com", "   "));
    // A blank password is sent as typed and accepted.
    EXPECT_TRUE(auth::sign_in(accounts, http, "bo@example.com", "   ").status.user.has_value());
    EXPECT_EQ(fake.requests_to("POST /auth/v1/token").back().body, R"({"email":"bo@example.com","password":"   "})");
}

TEST_F(AccountCommandsTest, ResendAndForgotAnswerNothingForAnySuccessfulReply) {
    // Statuses 200, 204 and 202 count as success whether the body is empty, HTML, error-shaped
    // JSON or an array. The body does not decide.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {200, ""}, {204, ""}, {200, "<html>sent</html>"}, {200, R"({"error_code":"x","msg":"y"})"}, {202, "[1]"}}) {
        fake.script("POST /auth/v1/resend", answer(status, body));
        fake.script("POST /auth/v1/recover", answer(status, body));
        EXPECT_EQ(failure_of([&] { auth::resend_code(accounts, http, "ann@example.com"); }), std::nullopt) << body;
        EXPECT_EQ(failure_of([&] { auth::forgot_password(accounts, http, "ann@example.com"); }), std::nullopt) << body;
    }
    // A 429 with the rate-limit code becomes the fixed wait-a-minute sentence.
    fake.script("POST /auth/v1/recover", auth_refusal(429, "over_email_send_rate_limit"));
    EXPECT_EQ(failure_of([&] { auth::forgot_password(accounts, http, "ann@example.com"); }),
              "Too many emails sent. Wait a minute, then try again.");
}

TEST_F(AccountCommandsTest, ResetWithoutTokenStillSetsThePasswordWithAnEmptyBearer) {
    fake.add_user(user("user-1", "ann@example.com", "password1"));
    // Verify replies that hold no string access_token: missing, numeric, or the whole body null.
    for (const char* verified : {R"({"user":{"id":"user-1"}})", R"({"access_token":42})", "null"}) {
        fake.clear_log();
        fake.script("POST /auth/v1/verify", answer(200, verified));
        // The password change still goes out with an empty bearer, and the fake's "invalid JWT"
        // refusal is what the caller sees.
        EXPECT_EQ(failure_of([&] { auth::reset_password(accounts, http, "ann@example.com", "123456", "new password"); }),
                  "invalid JWT")
            << verified;
        const auto put = fake.requests_to("PUT /auth/v1/user");
        // Exactly one password change per round, since the log is cleared at the start of each.
        ASSERT_EQ(put.size(), 1u) << verified;
        EXPECT_EQ(put[0].body, R"({"password":"new password"})");
        // The header carries the scheme and nothing after it.
        EXPECT_EQ(put[0].header("Authorization").rfind("Bearer", 0), 0u) << verified;
        // At most seven characters, so nothing but a space can follow the scheme.
        EXPECT_LE(put[0].header("Authorization").size(), std::string("Bearer ").size()) << verified;
    }
    // No round stored a session in memory or on disk.
    expect_nothing_stored();

    // A refused new password stores nothing, though the code was accepted.
    auth::forgot_password(accounts, http, "ann@example.com");
    // The code is real, but the fake refuses the unchanged password. Its sentence is passed on as
    // is.
    EXPECT_EQ(failure_of([&] {
                  auth::reset_password(accounts, http, "ann@example.com",
                                       fake.last_code("ann@example.com").value(), "password1");
              }),
              "Your new password must be different from your old one.");
    expect_nothing_stored();
}

TEST_F(AccountCommandsTest, UnreachableBackendAnswersTheSentenceAlone) {
    // Port 1 on loopback has nothing listening, so every connection fails before any HTTP
    // exchange.
    Accounts offline(BackendConfig{"http://127.0.0.1:1", FakeBackend::publishable_key});
    offline.store.set_auth_file_path(auth_file());
    // All inputs are valid, so each command gets past its local checks and reaches the network.
    const std::function<void()> commands[] = {
        [&] { auth::sign_up(offline, http, "ann@example.com", "password1", "Ann"); },
        [&] { auth::sign_in(offline, http, "ann@example.com", "password1"); },
        [&] { auth::confirm_email(offline, http, "ann@example.com", "123456"); },
        [&] { auth::resend_code(offline, http, "ann@example.com"); },
        [&] { auth::forgot_password(offline, http, "ann@example.com"); },
        [&] { auth::reset_password(offline, http, "ann@example.com", "123456", "password1"); },
    };
    for (const auto& command : commands) {
        try {
            command();
            // ADD_FAILURE rather than FAIL, so the loop goes on to the remaining commands.
            ADD_FAILURE() << "no failure";
        } catch (const TransportError& e) {
            // The transport error text is the fixed sentence alone, with no low-level detail
            // added.
            EXPECT_STREQ(e.what(), "Can't reach Quillora's sign-in server. Check your internet connection.");
        }
    }
    // The failed commands left no session in memory or on disk.
    EXPECT_FALSE(offline.store.has_session());
    EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(AccountCommandsTest, ForgotPasswordWithAHeadCutShortIsNoConfirmation) {
    // The server reads one request and sends only part of the status line and headers, with no
    // blank line ending the head.
    quillora::test::RawServer cut([](quillora::test::RawConnection& c) {
        c.read_request();
        c.send("HTTP/1.1 200 OK\r\nContent-Type: appl");
    });
    Accounts broken(BackendConfig{cut.url(), FakeBackend::publishable_key});
    // Although the status is 200, the incomplete head is reported as the unreachable-server
    // sentence, not taken as a sent email.
    EXPECT_EQ(failure_of([&] { auth::forgot_password(broken, http, "ann@example.com"); }),
              "Can't reach Quillora's sign-in server. Check your internet connection.");
}

}  // namespace
