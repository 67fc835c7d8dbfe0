// The account backend client: refusal sentences, the bytes on the wire, and
// which failures are the transport kind.

#include "auth/backend.h"
#include "support/fake_backend/fake_backend.h"
#include "support/raw_server.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quillora::auth::auth_error_from_reply;
using quillora::auth::auth_request;
using quillora::auth::BackendConfig;
using quillora::common::AuthError;
using quillora::common::JsonValue;
using quillora::common::parse_json;
using quillora::common::TransportError;
using quillora::test::answer;
using quillora::test::FakeBackend;
using quillora::test::ScriptedAnswer;

// Checks the account backend client at three levels. First, how a refusal body becomes an
// AuthError code and a user-facing sentence. Second, what auth_request puts on the wire and
// returns. Third, which failures surface as a TransportError carrying the fixed connection
// sentence. The AuthRequest fixture points a BackendConfig at a fake backend that logs requests
// and plays scripted answers in order, and raw servers supply broken HTTP the fake cannot produce.
TEST(AuthErrorFromReply, ChoosesCodeTextAndSentence) {
    struct Case {
        const char* reply;
        const char* code;
        const char* message;
    };
    // The code comes from error_code, else error, and only string values count. The text comes
    // from msg, then error_description, then message. Known codes map to fixed sentences, and
    // weak_password appends the text with its trailing space trimmed. invalid_grant maps only when
    // the text contains lowercase credentials. Otherwise the text is shown, or the generic
    // sentence when there is none.
    const Case cases[] = {
        {R"({"error_code":"otp_expired","msg":"x"})", "otp_expired",
         "That code is wrong or has expired. Check the latest email, or send a new code."},
        {R"({"error_code":"user_banned"})", "user_banned", "This account has been blocked."},
        {R"({"error_code":"email_exists"})", "email_exists", "An account with this email already exists. Sign in instead."},
        {R"({"error_code":"user_already_exists","msg":"User already registered"})", "user_already_exists",
         "An account with this email already exists. Sign in instead."},
        {R"({"error_code":"invalid_credentials"})", "invalid_credentials", "Wrong email or password."},
        {R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", "invalid_grant",
         "Wrong email or password."},
        // Case-sensitive: "Credentials" falls to the default rule and shows the text.
        {R"({"error":"invalid_grant","error_description":"Bad Credentials"})", "invalid_grant", "Bad Credentials"},
        {R"({"error_code":"email_not_confirmed","msg":"Email not confirmed"})", "email_not_confirmed",
         "Confirm your email first: enter the code we sent you."},
        {R"({"error_code":"weak_password","msg":"Use 8 characters. "})", "weak_password",
         "Choose a stronger password. Use 8 characters."},
        {R"({"error_code":"weak_password"})", "weak_password", "Choose a stronger password."},
        {R"({"error_code":"same_password"})", "same_password", "Your new password must be different from your old one."},
        {R"({"error_code":"email_address_invalid"})", "email_address_invalid", "That email address doesn't look right."},
        {R"({"error_code":"signup_disabled"})", "signup_disabled", "New accounts can't be created right now."},
        {R"({"error_code":"over_request_rate_limit"})", "over_request_rate_limit",
         "Too many attempts. Wait a minute, then try again."},
        {R"({"error_code":"over_email_send_rate_limit"})", "over_email_send_rate_limit",
         "Too many emails sent. Wait a minute, then try again."},
        {R"({"error_code":"email_address_not_authorized"})", "email_address_not_authorized",
         "Quillora can't email this address yet: email sending (SMTP) isn't set up in Supabase. See "
         "docs/13-accounts-and-sign-in.md."},
        // The default rule.
        {R"({"error_code":"mystery"})", "mystery", "Something went wrong. Try again."},
        {R"({"error_code":"mystery","msg":"Error sending confirmation mail"})", "mystery",
         "Quillora couldn't send the email right now. Try again in a few minutes."},
        {R"({"error_code":"mystery","msg":"Rate exceeded"})", "mystery", "Rate exceeded"},
        {R"({"msg":"plain text only"})", "", "plain text only"},
        // Non-string values count as absent.
        {R"({"error_code":7,"error":"invalid_grant","msg":"invalid credentials"})", "invalid_grant",
         "Wrong email or password."},
        {R"({"error_code":null,"error":false,"msg":"x"})", "", "x"},
        // "msg" first, then "error_description", then "message".
        {R"({"message":"third","error_description":"second","msg":"first"})", "", "first"},
        {R"({"msg":null,"message":"third","error_description":"second"})", "", "second"},
        {R"({"msg":1,"message":"third"})", "", "third"},
        // Shapes that carry nothing.
        {"{}", "", "Something went wrong. Try again."},
        {R"(["error_code","otp_expired"])", "", "Something went wrong. Try again."},
        {"null", "", "Something went wrong. Try again."},
        {"42", "", "Something went wrong. Try again."},
    };
    // Each case checks both the code and the sentence, and prints the reply when either differs.
    for (const auto& c : cases) {
        const AuthError e = auth_error_from_reply(parse_json(c.reply));
        EXPECT_EQ(e.code(), c.code) << c.reply;
        EXPECT_EQ(std::string(e.what()), c.message) << c.reply;
    }
}

class AuthRequest : public ::testing::Test {
protected:
    FakeBackend fake;
    quillora::common::HttpClient http;
    // Declared after fake so its initializer can read the fake's base URL. Tests copy or edit it
    // to change the target or the time-out.
    BackendConfig backend{fake.base_url(), FakeBackend::publishable_key};
};

// Keys go out sorted by byte value at every depth, with uppercase Z before data, and with no
// spaces. The reply JSON is returned as parsed.
TEST_F(AuthRequest, SendsCompactSortedBodyWithKeyTypeAndBearer) {
    fake.script("PUT /auth/v1/user", answer(200, R"({"ok":true})"));
    const JsonValue body = parse_json(
        R"({"password":"p w","email":"a@b.c","data":{"z":[{"b":1,"a":null}],"full_name":"Ann"},"Z":"upper"})");
    const JsonValue reply = auth_request(http, backend, "PUT", "user", body, std::string("tok-1"));
    EXPECT_EQ(quillora::common::to_json(reply), R"({"ok":true})");

    const auto log = fake.requests_to("PUT /auth/v1/user");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body,
              R"({"Z":"upper","data":{"full_name":"Ann","z":[{"a":null,"b":1}]},"email":"a@b.c","password":"p w"})");
    EXPECT_EQ(log[0].header("apikey"), FakeBackend::publishable_key);
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-1");
}

// The path is appended after /auth/v1/ with its query intact. An absent bearer means no
// Authorization header at all.
TEST_F(AuthRequest, PathKeepsItsQueryAndNoBearerSendsNoAuthorization) {
    fake.script("POST /auth/v1/token?grant_type=password", answer(200, "{}"));
    auth_request(http, backend, "POST", "token?grant_type=password", JsonValue::make_object(), std::nullopt);
    const auto log = fake.requests_to("POST /auth/v1/token?grant_type=password");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, "{}");
    EXPECT_FALSE(log[0].has_header("Authorization"));
}

// Three answers are queued for one route and consumed in order. An empty 200, a 204 and an HTML
// body each return null rather than throwing.
TEST_F(AuthRequest, SuccessWithEmptyOrNonJsonBodyIsNull) {
    fake.script("POST /auth/v1/resend", answer(200, ""));
    fake.script("POST /auth/v1/resend", answer(204, ""));
    fake.script("POST /auth/v1/resend", answer(200, "<html>ok</html>", "text/html"));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(auth_request(http, backend, "POST", "resend", JsonValue::make_object(), std::nullopt).is_null());
    }
}

// A 502 HTML page yields an AuthError with an empty code and the generic sentence. A 400 JSON body
// yields its own code and mapped sentence.
TEST_F(AuthRequest, RefusalIsAnAuthErrorEvenForAnHtmlPage) {
    fake.script("POST /auth/v1/token", answer(502, "<html><body>Bad gateway</body></html>", "text/html"));
    fake.script("POST /auth/v1/token", answer(400, R"({"error_code":"weak_password"})"));
    const JsonValue empty = JsonValue::make_object();
    try {
        auth_request(http, backend, "POST", "token?grant_type=password", empty, std::nullopt);
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "");
        EXPECT_STREQ(e.what(), "Something went wrong. Try again.");
    }
    try {
        auth_request(http, backend, "POST", "token?grant_type=password", empty, std::nullopt);
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.code(), "weak_password");
        EXPECT_STREQ(e.what(), "Choose a stronger password.");
    }
}

// Four ways of not getting a full answer: a body cut after 6 bytes, an answer slower than the 300
// ms time-out, a dropped connection, and a port with nothing listening. Each must be the transport
// kind with the connection sentence.
TEST_F(AuthRequest, UnreachableTruncatedOrSlowIsTheTransportKindWithTheSentence) {
    backend.auth_timeout = 300ms;
    ScriptedAnswer cut = answer(200, R"({"access_token":"abc"})");
    cut.cut_after = 6;
    ScriptedAnswer slow = answer(200, "{}");
    slow.delay = 3s;
    // The client retries once by itself on a reused connection found closed,
    // so the drop holds for every request.
    ScriptedAnswer dropped;
    dropped.drop = true;

    BackendConfig nowhere = backend;
    nowhere.base_url = "http://127.0.0.1:1";
    const JsonValue empty = JsonValue::make_object();
    // An empty optional means nothing is scripted; it goes with the address where nothing listens.
    const std::pair<const BackendConfig*, std::optional<ScriptedAnswer>> cases[] = {
        {&backend, cut}, {&backend, slow}, {&backend, dropped}, {&nowhere, std::nullopt}};
    for (const auto& [target, scripted] : cases) {
        fake.clear_scripts();
        if (scripted) fake.script_always("POST /auth/v1/logout", *scripted);
        try {
            auth_request(http, *target, "POST", "logout", empty, std::string("secret-token"));
            ADD_FAILURE() << "no failure";
        } catch (const TransportError& e) {
            EXPECT_STREQ(e.what(), "Can't reach Quillora's sign-in server. Check your internet connection.");
            // The client's own failure is kept underneath, and no secret is in the chain.
            const std::string chain = quillora::common::error_chain(e);
            EXPECT_GT(chain.size(), std::string(e.what()).size());
            EXPECT_EQ(chain.find("secret-token"), std::string::npos);
        }
    }
}

// One raw server sends a head with no blank line, and the other a JSON body that never ends. Both
// must fail as transport errors rather than parse as a success.
TEST_F(AuthRequest, CutHeadAndOversizedAnswersAreUnreachableNeverASuccess) {
    using quillora::test::RawConnection;
    using quillora::test::RawServer;
    const std::string sentence = "Can't reach Quillora's sign-in server. Check your internet connection.";
    // A head cut off before its blank line, and a body without end.
    RawServer cut_head([](RawConnection& c) {
        c.read_request();
        c.send("HTTP/1.1 200 OK\r\nContent-Type: appl");
    });
    RawServer endless(quillora::test::endless_answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[",
                                                     std::string(65536, '[')));
    for (const RawServer* server : {&cut_head, &endless}) {
        BackendConfig broken = backend;
        broken.base_url = server->url();
        try {
            auth_request(http, broken, "POST", "recover", JsonValue::make_object(), std::nullopt);
            ADD_FAILURE() << "no failure";
        } catch (const TransportError& e) {
            EXPECT_EQ(e.what(), sentence);
        }
    }

    // 1 MiB is the most an answer may be.
    const std::string padded = R"({"ok":true})" + std::string((1 << 20) - 11, ' ');
    fake.script("POST /auth/v1/recover", answer(200, padded));
    EXPECT_TRUE(auth_request(http, backend, "POST", "recover", JsonValue::make_object(), std::nullopt).is_object());
    fake.script("POST /auth/v1/recover", answer(200, padded + " "));
    try {
        auth_request(http, backend, "POST", "recover", JsonValue::make_object(), std::nullopt);
        ADD_FAILURE() << "no failure";
    } catch (const TransportError& e) {
        // The size failure sits under the sentence in the chain, joined by a colon.
        EXPECT_EQ(quillora::common::error_chain(e), sentence + ": the answer is larger than 1048576 bytes");
    }
}

// A bearer with CR LF would add a header line. It is rejected before any request is sent, and the
// chain leaves out the token text.
TEST_F(AuthRequest, BearerWithControlCharactersIsNeverSent) {
    try {
        auth_request(http, backend, "POST", "logout", JsonValue::make_object(), std::string("tok\r\nX-Evil: 1"));
        FAIL();
    } catch (const TransportError& e) {
        EXPECT_STREQ(e.what(), "Can't reach Quillora's sign-in server. Check your internet connection.");
        EXPECT_EQ(quillora::common::error_chain(e).find("tok"), std::string::npos);
    }
    EXPECT_TRUE(fake.requests().empty());
}

// Letters, digits and -_.~ pass through unchanged. Every other byte, including each UTF-8 byte of
// a non-ASCII character, becomes %XX in uppercase hex.
TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(quillora::auth::percent_encode("a-Z_0.9~"), "a-Z_0.9~");
    EXPECT_EQ(quillora::auth::percent_encode("x&select=*,y z/é"), "x%26select%3D%2A%2Cy%20z%2F%C3%A9");
}

}  // namespace
