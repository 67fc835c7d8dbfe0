/*
 * Runs an HTTP server on a loopback port in its own thread that imitates the auth, profile and
 * transcribe endpoints, keeping users, mailed codes, tokens and canned data in a State guarded by
 * one mutex. Tests seed that state through the public setters. They can also queue scripted
 * answers per "METHOD route" key, either one-shot in order or repeating, which handle tries before
 * falling back to answer_normally. Every request is logged first, with the original multipart
 * Content-Type restored and the library's address entries removed, so tests can inspect exactly
 * what the client sent. parse_multipart splits such logged bodies into fields.
 */
#include "support/fake_backend/fake_backend.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <stdexcept>

namespace quillora::test {

using nlohmann::json;

namespace {

// HTTP header names are case-insensitive, so every header lookup here uses this comparison. The
// cast to unsigned char keeps tolower defined for bytes above 127.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Pre-routing stores the real multipart Content-Type under this name. handle puts it back in the
// log and leaves this entry out.
constexpr const char* original_content_type = "X-Fake-Original-Content-Type";

// Returns -1 when getsockname fails or the family is neither IPv4 nor IPv6.
int local_port_of(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return -1;
}

// Returns -1 for a socket with no peer, such as the listening socket, so that socket never matches
// a client port.
int peer_port_of(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return -1;
}

// The library does not hand out the connection's socket, so find it by its
// two ports and cut it: the client sees the connection close with no answer.
void drop_connection(int server_port, int client_port) {
    // Starts after stdin, stdout and stderr. Descriptors that are closed or are not sockets are
    // skipped; the first match ends the scan, and if nothing matches, nothing is done.
    for (int fd = 3; fd < 65536; ++fd) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (local_port_of(fd) == server_port && peer_port_of(fd) == client_port) {
            // shutdown ends both directions but keeps the descriptor open, so the library still
            // owns and closes it.
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

// The prefix must start the header and is case-sensitive. A missing or different header gives "",
// which matches no issued token.
std::string bearer_of(const httplib::Request& req) {
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return auth.rfind(prefix, 0) == 0 ? auth.substr(prefix.size()) : std::string();
}

json parse_body(const std::string& body) {
    // Exceptions are off, so invalid JSON comes back discarded and is replaced by an empty object.
    // text_of then yields "" for every key.
    json v = json::parse(body, nullptr, false);
    return v.is_discarded() ? json::object() : v;
}

// Returns "" for a non-object, a missing key or a non-string value, so handlers treat all of these
// like an empty field.
std::string text_of(const json& v, const char* key) {
    if (v.is_object() && v.contains(key) && v[key].is_string()) return v[key].get<std::string>();
    return std::string();
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Error body shape of the auth routes: a numeric code equal to the HTTP status, a string
// error_code and msg.
json auth_failure(const std::string& code, const std::string& msg, int status) {
    return json{{"code", status}, {"error_code", code}, {"msg", msg}};
}

}  // namespace

// Returns the first header whose name matches. An absent header and an empty one both give "";
// has_header tells them apart.
std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::string();
}

bool LoggedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Everything the server thread and the test thread share; every member is read or written only
// with m held.
struct FakeBackend::State {
    mutable std::mutex m;
    std::condition_variable stop_cv;
    // Set by the destructor so that a scripted delay in progress ends early.
    bool stopping = false;

    std::vector<FakeUser> users;
    // Codes mailed and not spent yet: (e-mail, "signup" or "recovery") -> code.
    std::map<std::pair<std::string, std::string>, std::string> codes;
    std::map<std::string, std::string> last_mailed;  // e-mail -> last code of any kind
    // When true, signup confirms the user at once and returns tokens instead of mailing a code.
    bool confirm_on_signup = false;
    std::map<std::string, std::string> auth_codes;  // pkce code -> e-mail
    // Entries are never erased; refresh and logout only mark them revoked, so a spent token stays
    // known but is refused.
    struct Tokens {
        std::string email;
        bool revoked = false;
    };
    std::map<std::string, Tokens> access_tokens;
    std::map<std::string, Tokens> refresh_tokens;
    // Only reported in token answers. Tokens are refused for being revoked, never for their age.
    std::int64_t expires_in = 3600;
    // Shared by code generation and token issuing, so codes and tokens each get a fresh number.
    std::uint64_t counter = 0;

    // Stored verbatim and served as the profiles body.
    std::map<std::string, std::string> profile_rows;  // user id -> JSON array
    // While empty, transcribe answers carry no "usage" member.
    std::string usage;
    std::string transcript = "hello world";

    // One-shot answers per route key, taken in order. always holds a repeating answer per key that
    // is used whenever that key's queue is empty.
    std::map<std::string, std::deque<ScriptedAnswer>> scripts;
    std::map<std::string, ScriptedAnswer> always;
    std::vector<LoggedRequest> log;

    FakeUser* find_user(const std::string& email) {
        for (auto& u : users)
            if (u.email == email) return &u;
        return nullptr;
    }

    std::string new_code() {
        ++counter;
        // Always six digits, from 100000 to 999999. For example, counter 1 gives 100000 + 7919 =
        // 107919.
        return std::to_string(100000 + (counter * 7919) % 900000);
    }

    void mail_code(const std::string& email, const std::string& type) {
        const std::string code = new_code();
        // A new code replaces any unspent code of the same type for that address, so only the
        // latest one verifies.
        codes[{email, type}] = code;
        last_mailed[email] = code;
    }

    json user_json(const FakeUser& u) const {
        json meta = json::object();
        // Only non-empty fields go into user_metadata, so it is {} for a plain user.
        if (!u.full_name.empty()) meta["full_name"] = u.full_name;
        if (!u.avatar_url.empty()) meta["avatar_url"] = u.avatar_url;
        return json{{"id", u.id}, {"email", u.email}, {"user_metadata", meta}, {"created_at", u.created_at}};
    }

    // Called with `m` held.
    json issue(const FakeUser& u) {
        ++counter;
        // The access token carries the counter and the user id, and the refresh token only the
        // counter. Both record the user's e-mail, which refresh and logout use to find the user.
        const std::string access = "at-" + std::to_string(counter) + "-" + u.id;
        const std::string refresh = "rt-" + std::to_string(counter);
        access_tokens[access] = {u.email, false};
        refresh_tokens[refresh] = {u.email, false};
        return json{{"access_token", access},
                    {"token_type", "bearer"},
                    {"expires_in", expires_in},
                    {"refresh_token", refresh},
                    {"user", user_json(u)}};
    }

    // Null for an unknown or revoked token.
    const FakeUser* user_of_access(const std::string& token) {
        auto it = access_tokens.find(token);
        if (it == access_tokens.end() || it->second.revoked) return nullptr;
        return find_user(it->second.email);
    }
};

FakeBackend::FakeBackend() : server_(std::make_unique<httplib::Server>()), state_(std::make_unique<State>()) {
    // Multipart bodies would be parsed away by the library; relabel them so
    // the raw bytes reach the handler and the log, and restore the label there.
    server_->set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
        // The pre-routing handler receives a const request. The header is changed in place so that
        // routing and the handler see octet-stream and the library leaves the body raw.
        auto& req = const_cast<httplib::Request&>(creq);
        for (auto& [k, v] : req.headers) {
            if (iequals(k, "Content-Type") && v.rfind("multipart/", 0) == 0) {
                const std::string original = v;
                v = "application/octet-stream";
                req.headers.emplace(original_content_type, original);
                // Only the first multipart Content-Type is relabelled.
                break;
            }
        }
        // Unhandled lets normal routing run after the relabel.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // A catch-all pattern for each method sends every path to handle, which does its own routing.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    // Picks a free loopback port; a result of zero or below means binding failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake backend: cannot bind a loopback port");
    // Listens on its own thread. The constructor polls until the server runs, so base_url is
    // usable as soon as it returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
    {
        std::lock_guard lock(state_->m);
        state_->stopping = true;
    }
    state_->stop_cv.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBackend::add_user(FakeUser user) {
    std::lock_guard lock(state_->m);
    // A blank id becomes "user-N", where N is the number of users after adding.
    if (user.id.empty()) user.id = "user-" + std::to_string(state_->users.size() + 1);
    state_->users.push_back(std::move(user));
}

std::optional<FakeUser> FakeBackend::user_by_email(const std::string& email) const {
    std::lock_guard lock(state_->m);
    for (const auto& u : state_->users)
        if (u.email == email) return u;
    return std::nullopt;
}

std::optional<std::string> FakeBackend::last_code(const std::string& email, const std::string& type) const {
    std::lock_guard lock(state_->m);
    // An empty type reads last_mailed, which keeps a code even after verify has spent it, while
    // codes loses it.
    if (type.empty()) {
        auto it = state_->last_mailed.find(email);
        if (it == state_->last_mailed.end()) return std::nullopt;
        return it->second;
    }
    auto it = state_->codes.find({email, type});
    if (it == state_->codes.end()) return std::nullopt;
    return it->second;
}

void FakeBackend::set_confirm_on_signup(bool on) {
    std::lock_guard lock(state_->m);
    state_->confirm_on_signup = on;
}

void FakeBackend::add_auth_code(const std::string& code, const std::string& email) {
    std::lock_guard lock(state_->m);
    state_->auth_codes[code] = email;
}

void FakeBackend::set_expires_in(std::int64_t seconds) {
    std::lock_guard lock(state_->m);
    state_->expires_in = seconds;
}

// Issues tokens without any password or confirmation check, and throws when no user has that
// e-mail.
std::string FakeBackend::issue_tokens(const std::string& email) {
    std::lock_guard lock(state_->m);
    FakeUser* u = state_->find_user(email);
    if (u == nullptr) throw std::runtime_error("fake backend: no user " + email);
    return state_->issue(*u).dump();
}

bool FakeBackend::access_token_valid(const std::string& token) const {
    std::lock_guard lock(state_->m);
    auto it = state_->access_tokens.find(token);
    return it != state_->access_tokens.end() && !it->second.revoked;
}

bool FakeBackend::refresh_token_valid(const std::string& token) const {
    std::lock_guard lock(state_->m);
    auto it = state_->refresh_tokens.find(token);
    return it != state_->refresh_tokens.end() && !it->second.revoked;
}

void FakeBackend::set_profile_rows(const std::string& user_id, std::string rows_json) {
    std::lock_guard lock(state_->m);
    state_->profile_rows[user_id] = std::move(rows_json);
}

void FakeBackend::set_usage(std::string status_json) {
    std::lock_guard lock(state_->m);
    state_->usage = std::move(status_json);
}

void FakeBackend::set_transcript(std::string text) {
    std::lock_guard lock(state_->m);
    state_->transcript = std::move(text);
}

// Queued behind any earlier one-shot answers for the same route.
void FakeBackend::script(const std::string& route, ScriptedAnswer answer) {
    std::lock_guard lock(state_->m);
    state_->scripts[route].push_back(std::move(answer));
}

// Replaces any repeating answer already set for the route.
void FakeBackend::script_always(const std::string& route, ScriptedAnswer answer) {
    std::lock_guard lock(state_->m);
    state_->always[route] = std::move(answer);
}

void FakeBackend::clear_scripts() {
    std::lock_guard lock(state_->m);
    state_->scripts.clear();
    state_->always.clear();
}

std::vector<LoggedRequest> FakeBackend::requests() const {
    std::lock_guard lock(state_->m);
    return state_->log;
}

std::vector<LoggedRequest> FakeBackend::requests_to(const std::string& route) const {
    std::vector<LoggedRequest> out;
    for (auto& r : requests()) {
        // A route matches on the path without its query or on the full target. For example, "POST
        // /auth/v1/token" matches a request to /auth/v1/token?grant_type=password. The match runs
        // on a copy of the log.
        if (r.method + " " + r.path == route || r.method + " " + r.target == route) out.push_back(r);
    }
    return out;
}

void FakeBackend::clear_log() {
    std::lock_guard lock(state_->m);
    state_->log.clear();
}

bool FakeBackend::wait_or_stop(std::chrono::milliseconds delay) {
    std::unique_lock lock(state_->m);
    // Returns true when the delay runs out, and false as soon as stopping is set, including when
    // it was set already.
    return !state_->stop_cv.wait_for(lock, delay, [&] { return state_->stopping; });
}

void FakeBackend::handle(const httplib::Request& req, httplib::Response& res) {
    // The request is logged before any answer is chosen, so requests later refused with 401 or
    // dropped still appear.
    LoggedRequest logged;
    logged.method = req.method;
    logged.path = req.path;
    logged.target = req.target;
    logged.body = req.body;
    // Non-empty only when pre-routing relabelled a multipart body.
    const std::string original = req.get_header_value(original_content_type);
    for (const auto& [k, v] : req.headers) {
        if (iequals(k, original_content_type)) continue;
        if (!original.empty() && iequals(k, "Content-Type")) {
            // The client's own Content-Type is restored in the log in place of the relabelled one.
            logged.headers.emplace_back(k, original);
        } else if (!iequals(k, "REMOTE_ADDR") && !iequals(k, "REMOTE_PORT") && !iequals(k, "LOCAL_ADDR") &&
                   !iequals(k, "LOCAL_PORT")) {
            logged.headers.emplace_back(k, v);
        }
    }

    std::optional<ScriptedAnswer> scripted;
    {
        std::lock_guard lock(state_->m);
        state_->log.push_back(logged);
        // The full target is tried before the bare path, so a script keyed with a query wins. For
        // the same key, a queued one-shot answer wins over the repeating one.
        for (const std::string& key : {logged.method + " " + logged.target, logged.method + " " + logged.path}) {
            auto it = state_->scripts.find(key);
            if (it != state_->scripts.end() && !it->second.empty()) {
                scripted = std::move(it->second.front());
                it->second.pop_front();
                break;
            }
            auto always = state_->always.find(key);
            if (always != state_->always.end()) {
                scripted = always->second;
                break;
            }
        }
    }

    if (scripted) {
        // The delay is waited out without the lock held. If the server stops meanwhile, the
        // handler returns with the response untouched.
        if (scripted->delay.count() > 0 && !wait_or_stop(scripted->delay)) return;
        if (scripted->drop) {
            drop_connection(port_, req.remote_port);
            res.status = 500;
            return;
        }
        // A script with status 0 and no drop only adds its delay; the normal answer follows.
        if (scripted->status != 0) {
            res.status = scripted->status;
            for (const auto& [k, v] : scripted->headers) res.set_header(k, v);
            if (scripted->cut_after) {
                const std::string body = scripted->body;
                const std::size_t keep = std::min(*scripted->cut_after, body.size());
                // The full body length is announced, but only the first keep bytes are written
                // before the provider returns false. For a 10-byte body with cut_after 4, the
                // client is promised 10 bytes and gets 4.
                res.set_content_provider(body.size(), scripted->content_type,
                                         [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset < keep) sink.write(body.data() + offset, keep - offset);
                                             return false;
                                         });
            } else {
                res.set_content(scripted->body, scripted->content_type);
            }
            return;
        }
    }
    answer_normally(req, logged, res);
}

void FakeBackend::answer_normally(const httplib::Request& req, const LoggedRequest& logged, httplib::Response& res) {
    // Every normal route needs the apikey header to equal publishable_key. Scripted answers skip
    // this check.
    if (logged.header("apikey") != publishable_key) {
        answer(res, 401, json{{"message", "Invalid API key"}});
        return;
    }
    const json body = parse_body(req.body);
    const std::string& path = logged.path;
    // The lock is held for the rest of the request, so each route's reads and changes happen as
    // one step.
    std::lock_guard lock(state_->m);
    State& s = *state_;

    if (req.method == "POST" && path == "/auth/v1/signup") {
        const std::string email = text_of(body, "email");
        const std::string password = text_of(body, "password");
        // Only a confirmed account blocks signup. An unconfirmed one is reused: its password is
        // replaced and a new code is mailed.
        if (FakeUser* existing = s.find_user(email); existing != nullptr && existing->confirmed) {
            answer(res, 422, auth_failure("user_already_exists", "User already registered", 422));
            return;
        }
        // The length is counted in bytes.
        if (password.size() < 6) {
            answer(res, 422, auth_failure("weak_password", "Password should be at least 6 characters.", 422));
            return;
        }
        FakeUser* u = s.find_user(email);
        if (u == nullptr) {
            FakeUser fresh;
            fresh.id = "user-" + std::to_string(s.users.size() + 1);
            fresh.email = email;
            fresh.confirmed = false;
            s.users.push_back(fresh);
            // Points into users and is used before anything else is pushed.
            u = &s.users.back();
        }
        u->password = password;
        // When data is an object without full_name, the stored name becomes "".
        if (body.contains("data") && body["data"].is_object()) u->full_name = text_of(body["data"], "full_name");
        if (s.confirm_on_signup) {
            u->confirmed = true;
            answer(res, 200, s.issue(*u));
            return;
        }
        s.mail_code(email, "signup");
        answer(res, 200, s.user_json(*u));
        return;
    }
    if (req.method == "POST" && path == "/auth/v1/token") {
        // The grant type is read from the query string, the credentials from the JSON body.
        const std::string grant = req.get_param_value("grant_type");
        if (grant == "password") {
            FakeUser* u = s.find_user(text_of(body, "email"));
            if (u == nullptr || u->password != text_of(body, "password")) {
                answer(res, 400, auth_failure("invalid_credentials", "Invalid login credentials", 400));
            } else if (!u->confirmed) {
                answer(res, 400, auth_failure("email_not_confirmed", "Email not confirmed", 400));
            } else {
                answer(res, 200, s.issue(*u));
            }
            return;
        }
        if (grant == "refresh_token") {
            auto it = s.refresh_tokens.find(text_of(body, "refresh_token"));
            if (it == s.refresh_tokens.end() || it->second.revoked) {
                answer(res, 400,
                       auth_failure("refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found", 400));
                return;
            }
            it->second.revoked = true;  // rotation: a refresh token is spent once
            FakeUser* u = s.find_user(it->second.email);
            answer(res, 200, s.issue(*u));
            return;
        }
        if (grant == "pkce") {
            auto it = s.auth_codes.find(text_of(body, "auth_code"));
            // The code verifier only has to be non-empty; its value is compared with nothing.
            if (it == s.auth_codes.end() || text_of(body, "code_verifier").empty()) {
                answer(res, 400,
                       auth_failure("flow_state_not_found", "invalid flow state, no valid flow state found", 400));
                return;
            }
            FakeUser* u = s.find_user(it->second);
            // The auth code is spent even when its user no longer exists.
            s.auth_codes.erase(it);
            if (u == nullptr) {
                answer(res, 400, auth_failure("user_not_found", "User not found", 400));
                return;
            }
            answer(res, 200, s.issue(*u));
            return;
        }
        answer(res, 400, auth_failure("unsupported_grant_type", "unsupported grant type", 400));
        return;
    }
    if (req.method == "POST" && path == "/auth/v1/verify") {
        const std::string email = text_of(body, "email");
        const std::string type = text_of(body, "type");
        if (type != "signup" && type != "recovery") {
            answer(res, 400, auth_failure("validation_failed", "Verify requires a verification type", 400));
            return;
        }
        // A code is good only for the kind of mail that carried it.
        auto code = s.codes.find({email, type});
        FakeUser* u = s.find_user(email);
        // The same 403 comes back for an unknown user, no pending code of that type, or a wrong
        // token.
        if (u == nullptr || code == s.codes.end() || code->second != text_of(body, "token")) {
            answer(res, 403, auth_failure("otp_expired", "Token has expired or is invalid", 403));
            return;
        }
        // The code is spent, and both signup and recovery confirm the user and sign them in.
        s.codes.erase(code);
        u->confirmed = true;
        answer(res, 200, s.issue(*u));
        return;
    }
    if (req.method == "POST" && path == "/auth/v1/resend") {
        if (text_of(body, "type") != "signup") {
            answer(res, 400, auth_failure("validation_failed", "Missing one of these types: signup", 400));
            return;
        }
        const std::string email = text_of(body, "email");
        // Like the real service, the answer never tells whether the address
        // has an account; only an unconfirmed one gets mail.
        if (FakeUser* u = s.find_user(email); u != nullptr && !u->confirmed) s.mail_code(email, "signup");
        answer(res, 200, json::object());
        return;
    }
    if (req.method == "POST" && path == "/auth/v1/recover") {
        const std::string email = text_of(body, "email");
        // Like resend, the answer is the same whether or not the address has an account.
        if (s.find_user(email) != nullptr) s.mail_code(email, "recovery");
        answer(res, 200, json::object());
        return;
    }
    if (req.method == "PUT" && path == "/auth/v1/user") {
        auto it = s.access_tokens.find(bearer_of(req));
        // Revoked and unknown tokens both give a null user.
        FakeUser* u = it == s.access_tokens.end() || it->second.revoked ? nullptr : s.find_user(it->second.email);
        if (u == nullptr) {
            answer(res, 401, auth_failure("bad_jwt", "invalid JWT", 401));
            return;
        }
        const std::string password = text_of(body, "password");
        // An unchanged password is refused. With no password in the body, a user whose password is
        // "" is refused too, while any other user is left unchanged and gets 200.
        if (password == u->password) {
            answer(res, 422,
                   auth_failure("same_password", "New password should be different from the old password.", 422));
            return;
        }
        if (!password.empty()) u->password = password;
        answer(res, 200, s.user_json(*u));
        return;
    }
    if (req.method == "POST" && path == "/auth/v1/logout") {
        auto it = s.access_tokens.find(bearer_of(req));
        if (it == s.access_tokens.end() || it->second.revoked) {
            answer(res, 401, auth_failure("bad_jwt", "invalid JWT", 401));
            return;
        }
        const std::string email = it->second.email;
        // Logout revokes every access and refresh token of that e-mail, not only this session's.
        for (auto& [token, t] : s.access_tokens)
            if (t.email == email) t.revoked = true;
        for (auto& [token, t] : s.refresh_tokens)
            if (t.email == email) t.revoked = true;
        // 204 with no body.
        res.status = 204;
        return;
    }
    if (req.method == "GET" && path == "/rest/v1/profiles") {
        if (s.user_of_access(bearer_of(req)) == nullptr) {
            answer(res, 401, json{{"code", "PGRST301"}, {"message", "JWT expired"}});
            return;
        }
        std::string id = req.get_param_value("id");
        // The id filter arrives as "eq.<id>" and the prefix is stripped. An id with no stored rows
        // gets an empty array.
        if (id.rfind("eq.", 0) == 0) id = id.substr(3);
        auto rows = s.profile_rows.find(id);
        res.status = 200;
        res.set_content(rows == s.profile_rows.end() ? "[]" : rows->second, "application/json");
        return;
    }
    // Any method is accepted here, but only POST carries a transcript. A GET with usage set
    // answers {"usage":...}, and a POST without it answers {"transcript":"hello world"}.
    if (path == "/functions/v1/transcribe") {
        if (s.user_of_access(bearer_of(req)) == nullptr) {
            answer(res, 401, json{{"message", "Invalid JWT"}});
            return;
        }
        std::string out = "{";
        if (req.method == "POST") out += "\"transcript\":" + json(s.transcript).dump();
        // A comma is needed only when a transcript was already written, that is, when out holds
        // more than "{".
        if (!s.usage.empty()) out += std::string(out.size() > 1 ? "," : "") + "\"usage\":" + s.usage;
        out += "}";
        res.status = 200;
        res.set_content(out, "application/json");
        return;
    }
    answer(res, 404, json{{"message", "no route"}});
}

// Wraps an auth-style error body in a one-off scripted answer with the given status, leaving the
// other fields at their defaults.
ScriptedAnswer auth_refusal(int status, const std::string& code, const std::string& msg) {
    ScriptedAnswer a;
    a.status = status;
    a.body = auth_failure(code, msg, status).dump();
    return a;
}

std::vector<MultipartField> parse_multipart(const std::string& content_type, const std::string& body) {
    std::vector<MultipartField> fields;
    const auto b = content_type.find("boundary=");
    // Returns no fields unless the type starts with multipart/form-data and names a boundary.
    if (content_type.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return fields;
    std::string boundary = content_type.substr(b + 9);
    // An unquoted boundary runs to the end of the header; a quoted one ends at its closing quote.
    if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    const std::string delimiter = "--" + boundary;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        // "--" right after a delimiter marks the closing delimiter, which ends the parse.
        if (body.compare(pos, 2, "--") == 0) break;
        // The CRLF after a delimiter is skipped without being checked.
        pos += 2;  // CRLF
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string::npos) break;
        const std::string head = body.substr(pos, head_end - pos);
        // The CRLF before the next delimiter belongs to that delimiter, so the part's data stops
        // before it. A part with no following delimiter ends the parse and is dropped.
        const auto next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string::npos) break;
        MultipartField f;
        f.data = body.substr(head_end + 4, next - head_end - 4);
        std::size_t line_start = 0;
        while (line_start < head.size()) {
            auto line_end = head.find("\r\n", line_start);
            if (line_end == std::string::npos) line_end = head.size();
            const std::string line = head.substr(line_start, line_end - line_start);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                const std::string name = line.substr(0, colon);
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                if (iequals(name, "Content-Type")) f.content_type = value;
                if (iequals(name, "Content-Disposition")) {
                    auto param = [&](const std::string& key) -> std::optional<std::string> {
                        const std::string marker = key + "=\"";
                        auto at = value.find(marker);
                        // "name=" must not match inside "filename=".
                        while (at != std::string::npos && at > 0 && value[at - 1] != ' ' && value[at - 1] != ';')
                            at = value.find(marker, at + 1);
                        if (at == std::string::npos) return std::nullopt;
                        at += marker.size();
                        // The value runs from after the opening quote up to the next quote.
                        return value.substr(at, value.find('"', at) - at);
                    };
                    // A missing name gives "", while a missing filename stays nullopt, which tells
                    // plain fields from file parts.
                    f.name = param("name").value_or("");
                    f.filename = param("filename");
                }
            }
            line_start = line_end + 2;
        }
        fields.push_back(std::move(f));
        // Skipping the CRLF leaves pos on the next delimiter, where the loop resumes.
        pos = next + 2;
    }
    return fields;
}

}  // namespace quillora::test
