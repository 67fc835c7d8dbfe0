#pragma once
// A fake of the hosted account backend on 127.0.0.1, for tests.
//
// It answers the routes the program uses: the authentication API under
// /auth/v1/ (signup, token with the grant types password, refresh_token and
// pkce, verify, resend, recover, user, logout), the profile table
// /rest/v1/profiles and the function /functions/v1/transcribe. It keeps
// accounts, e-mails codes into a mailbox the test can read, issues access and
// refresh tokens and rotates refresh tokens (a spent one is refused), and logs
// every request with its raw body and headers.
//
// Any route can be scripted: queued answers are used one per request, in
// order, before the normal behaviour comes back. An answer can carry a status
// and raw body, a delay, a body cut short, or a dropped connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quillora::test {

struct LoggedRequest {
    std::string method;   // "POST", "GET", "HEAD", ...
    std::string path;     // without the query
    std::string target;   // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;     // raw bytes, multipart bodies included

    // The first header of that name (ASCII case ignored), or "".
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct ScriptedAnswer {
    // 0: after the delay, answer as the fake normally would.
    int status = 0;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
    std::chrono::milliseconds delay{0};
    // Close the connection without any answer. libcurl sends a request again
    // once by itself when a reused connection closes before any answer, so
    // script a drop with script_always when every attempt must fail.
    bool drop = false;
    // Announce the whole body but send only this many bytes, then close.
    std::optional<std::size_t> cut_after;
};

// A scripted answer with just a status, a body and its type.
inline ScriptedAnswer answer(int status, std::string body, std::string content_type = "application/json") {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}

struct FakeUser {
    std::string id;
    std::string email;
    std::string password;
    std::string full_name;  // user_metadata.full_name ("" leaves it out)
    std::string avatar_url; // user_metadata.avatar_url ("" leaves it out)
    std::string created_at = "2026-01-02T03:04:05.000000Z";
    bool confirmed = true;
};

class FakeBackend {
public:
    FakeBackend();
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    int port() const { return port_; }
    // The key the fake expects in `apikey`; other values are refused with 401.
    static constexpr const char* publishable_key = "sb_publishable_TestKey0123456789abcdefghijklmn";

    // ---- accounts ----
    void add_user(FakeUser user);
    std::optional<FakeUser> user_by_email(const std::string& email) const;
    // The last code mailed to the address: of any kind when `type` is empty,
    // else of that kind, "signup" (sign-up, resend) or "recovery" (recover).
    // A code is spent by a verify that accepts it.
    std::optional<std::string> last_code(const std::string& email, const std::string& type = "") const;
    // When on, sign-up needs no confirmation: the account is confirmed at once,
    // no code is mailed and the answer is a token reply (default off: the
    // answer is the new user alone and a code is mailed).
    void set_confirm_on_signup(bool on);
    // A code that a Google sign-in's redirect would carry, for the pkce grant.
    void add_auth_code(const std::string& code, const std::string& email);
    // Lifetime of the tokens it issues (default 3600 s).
    void set_expires_in(std::int64_t seconds);
    // A token pair for the user, as the token reply's JSON text.
    std::string issue_tokens(const std::string& email);
    bool access_token_valid(const std::string& token) const;
    bool refresh_token_valid(const std::string& token) const;

    // ---- profiles and usage ----
    // The JSON array the profile table answers for this user id (default "[]").
    void set_profile_rows(const std::string& user_id, std::string rows_json);
    // The `usage` member of every transcribe answer (JSON text; "" leaves it out).
    void set_usage(std::string status_json);
    // The transcript of a POST to transcribe (default "hello world").
    void set_transcript(std::string text);

    // ---- scripting ----
    // Queues an answer for a route: "METHOD /path" (any query) or
    // "METHOD /path?query" (that exact target, tried first).
    void script(const std::string& route, ScriptedAnswer answer);
    // Every request from now on to that route gets this answer.
    void script_always(const std::string& route, ScriptedAnswer answer);
    void clear_scripts();

    // ---- the log ----
    std::vector<LoggedRequest> requests() const;
    // Requests whose "METHOD /path" or "METHOD target" equals `route`.
    std::vector<LoggedRequest> requests_to(const std::string& route) const;
    std::size_t count(const std::string& route) const { return requests_to(route).size(); }
    void clear_log();

private:
    struct State;
    void handle(const httplib::Request& req, httplib::Response& res);
    void answer_normally(const httplib::Request& req, const LoggedRequest& logged, httplib::Response& res);
    bool wait_or_stop(std::chrono::milliseconds delay);

    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<State> state_;
    std::thread thread_;
    int port_ = 0;
};

// A refusal of the authentication API as the backend words it:
// {"code":status,"error_code":code,"msg":msg}.
ScriptedAnswer auth_refusal(int status, const std::string& code, const std::string& msg = "");

// A field of a multipart/form-data body.
struct MultipartField {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};
// Splits a raw multipart/form-data body by the boundary of its Content-Type
// header value. Empty when the body is not such a body.
std::vector<MultipartField> parse_multipart(const std::string& content_type, const std::string& body);

}  // namespace quillora::test
