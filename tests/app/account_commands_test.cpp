// The account commands as the pages call them: registered as tasks, their
// arguments, their JSON answers and their error texts.

#include "app/commands/account_commands.h"
#include "support/fake_backend/fake_backend.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using quillora::common::JsonValue;
using quillora::common::parse_json;
using quillora::test::FakeBackend;

// One command's outcome as the responder delivered it, so a single comparison checks both the ok
// flag and the exact text.
struct Answer {
    bool ok = false;
    std::string text;
    bool operator==(const Answer&) const = default;
};

// Lets gtest print an Answer when an EXPECT_EQ fails, prefixed by "ok " or "error ".
std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << (a.ok ? "ok " : "error ") << a.text; }

// The accounts point at the fake backend with its publishable key, and the account commands are
// registered into a fresh table for each test.
class AccountCommandsApp : public ::testing::Test {
protected:
    AccountCommandsApp()
        : accounts(quillora::auth::BackendConfig{fake.base_url(), FakeBackend::publishable_key}),
          http(std::make_shared<quillora::common::HttpClient>()) {
        // Puts the auth file in the per-test temporary folder, so sign-in state from one test
        // never reaches another.
        accounts.store.set_auth_file_path(dir.path() / "auth.json");
        quillora::app::register_account_commands(table, runtime, accounts, http);
    }

    // Dispatches one command and blocks until its responder fires; the promise sits behind a
    // shared_ptr because the lambda holding it can be copied. A command that never answers would
    // leave get() waiting forever.
    Answer call(const std::string& name, const std::string& args_json) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer = promise->get_future();
        table.dispatch(name, parse_json(args_json),
                       quillora::app::Responder([promise](bool ok, std::string text) {
                           promise->set_value({ok, std::move(text)});
                       }));
        return answer.get();
    }

    // Declared before accounts because the accounts initializer reads fake.base_url(), and members
    // are built in declaration order.
    FakeBackend fake;
    quillora::test::TempDir dir;
    quillora::auth::Accounts accounts;
    std::shared_ptr<quillora::common::HttpClient> http;
    quillora::common::Runtime runtime{2, 1};
    quillora::app::CommandTable table;
};

// Sign-up and an early sign-in both answer needs_code with no user. The code the fake last issued
// then confirms the email, and only after that does sign-in return the user with needs_code false.
// The email and name were sent with spaces and capitals, yet the user comes back trimmed.
TEST_F(AccountCommandsApp, AnswersOfTheEmailFlow) {
    const std::string user =
        R"({"id":"user-1","email":"ann@example.com","name":"Ann","avatar_url":"","created_at":"2026-01-02T03:04:05.000000Z"})";
    EXPECT_EQ(call("sign_up", R"({"email":" Ann@Example.com","password":"password1","name":" Ann "})"),
              (Answer{true, R"({"configured":true,"user":null,"needs_code":true})"}));
    EXPECT_EQ(call("resend_code", R"({"email":"ann@example.com"})"), (Answer{true, "null"}));
    EXPECT_EQ(call("sign_in", R"({"email":"ann@example.com","password":"password1"})"),
              (Answer{true, R"({"configured":true,"user":null,"needs_code":true})"}));

    // value() throws if the fake issued no code for this address, which fails the test.
    const std::string code = fake.last_code("ann@example.com").value();
    EXPECT_EQ(call("confirm_email", R"({"email":"ann@example.com","code":")" + code + R"("})"),
              (Answer{true, R"({"configured":true,"user":)" + user + "}"}));
    EXPECT_EQ(call("sign_in", R"({"email":"ann@example.com","password":"password1"})"),
              (Answer{true, R"({"configured":true,"user":)" + user + R"(,"needs_code":false})"}));

    EXPECT_EQ(call("forgot_password", R"({"email":"ann@example.com"})"), (Answer{true, "null"}));
    // The password reset code is looked up under the "recovery" kind, apart from the sign-up code.
    const std::string reset_code = fake.last_code("ann@example.com", "recovery").value();
    EXPECT_EQ(call("reset_password",
                   R"({"email":"ann@example.com","code":")" + reset_code + R"(","password":"password2"})"),
              (Answer{true, R"({"configured":true,"user":)" + user + "}"}));
}

TEST_F(AccountCommandsApp, FailuresAnswerTheSentenceAlone) {
    // Every argument is read, in order, before any check or request.
    EXPECT_EQ(call("sign_up", R"({"email":"bad","password":"x"})"),
              (Answer{false, "invalid args `name` for command `sign_up`: command sign_up missing required key name"}));
    EXPECT_EQ(call("reset_password", R"({"email":"ann@example.com","code":123456,"password":"password2"})"),
              (Answer{false,
                      "invalid args `code` for command `reset_password`: invalid type: integer `123456`, expected a "
                      "string"}));
    EXPECT_EQ(call("sign_in", R"({"email":"","password":""})"), (Answer{false, "Enter a valid email address."}));
    // None of the three calls above reached the fake backend: argument reading and the email check
    // fail locally.
    EXPECT_TRUE(fake.requests().empty());

    // The fake backend is fresh for each test and this account was never created in it, so the
    // backend refuses the sign-in.
    EXPECT_EQ(call("sign_in", R"({"email":"ann@example.com","password":"password1"})"),
              (Answer{false, "Wrong email or password."}));

    // A dropped connection: the client's own text stays underneath.
    quillora::test::ScriptedAnswer dropped;
    dropped.drop = true;
    // From here on every recover request gets a dropped connection, and the answer is the network
    // sentence rather than a parse error.
    fake.script_always("POST /auth/v1/recover", dropped);
    EXPECT_EQ(call("forgot_password", R"({"email":"ann@example.com"})"),
              (Answer{false, "Can't reach Quillora's sign-in server. Check your internet connection."}));
}

}  // namespace
