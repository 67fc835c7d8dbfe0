#pragma once
// The account as the rest of the program sees it: sign-in completion, token
// renewal, the access token on demand, the hourly renewal task, and the
// status and sign-out commands.
//
// Every operation here blocks its thread while it talks to the backend; run
// them as tasks on the runtime's worker threads.

#include "auth/backend.h"
#include "auth/session.h"
#include "common/http_client.h"
#include "common/json.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillora::auth {

// The process-wide account state, made once at start-up (tests make a fresh
// one) and handed to whoever needs it.
struct Accounts {
    explicit Accounts(BackendConfig backend_config, Clock clock = system_clock_secs)
        : backend(std::move(backend_config)), store(std::move(clock)) {}

    BackendConfig backend;
    SessionStore store;
    // Held across one renewal request, so a rotating refresh token is spent
    // once however many callers find the token due at the same time.
    std::mutex refresh_lock;

    AuthStatus auth_status_snapshot() const { return store.auth_status_snapshot(backend.configured()); }
};

// Shown by valid_access_token when no usable token is left.
inline constexpr std::string_view renewal_unreachable =
    "Can't reach Quillora's server to renew your sign-in. Check your internet connection.";
inline constexpr std::string_view sign_in_to_use_ultra = "Sign in to use Quillora Ultra.";
inline constexpr std::string_view unexpected_sign_in_answer = "Unexpected answer from the sign-in server.";

// The user object of a token reply.
struct AuthUser {
    std::string id;
    std::string email;  // "" when absent or null
    common::JsonValue user_metadata;
    std::string created_at;  // "" when absent or null
};

// A token reply of the authentication API. A key given twice keeps its last
// value.
struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
    AuthUser user;
};
// Throws common::JsonError when the value is not a token reply (null
// included).
TokenResponse read_token_response(const common::JsonValue& reply);

// A new session from a token reply; expires_at = now + expires_in, held at the
// largest value instead of wrapping.
Session session_from_token(const TokenResponse& reply, std::uint64_t now);

// Replaces the session's name and picture with the profile row's non-empty
// values. Every failure is silent.
void fetch_profile(common::HttpClient& http, const BackendConfig& backend, Session& session);

// Turns a token reply into the signed-in session: reads it, fetches the
// profile, saves it. Throws "Unexpected answer from the sign-in server." for a
// reply that does not read, and the save's own error when auth.json cannot be
// written. A sign-out that happens while this runs wins: nothing is saved and
// the answer shows nobody signed in.
AuthStatus finish_sign_in(Accounts& accounts, common::HttpClient& http, const common::JsonValue& reply);

// Renews the tokens when they have 60 seconds or less to live, refreshes the
// profile and saves the session again. A refusal signs out; an unreachable
// backend keeps the session untouched. Never fails; answers the status after.
AuthStatus refresh_session(Accounts& accounts, common::HttpClient& http);

// An access token valid for more than 60 more seconds, renewing first when
// needed; concurrent callers share one renewal. Throws std::runtime_error with
// renewal_unreachable while a session is still stored, else with
// sign_in_to_use_ultra.
std::string valid_access_token(Accounts& accounts, common::HttpClient& http);

// Sleeps for the given time; answers false when the task should end instead.
using TaskSleep = std::function<bool(std::chrono::seconds)>;
inline constexpr std::chrono::seconds refresh_interval{3600};

// Renews at once, then after every hour that follows the end of a cycle,
// until `sleep` answers false. `http` is asked for the client on every cycle.
void token_refresh_task(Accounts& accounts, const std::function<std::shared_ptr<common::HttpClient>()>& http,
                        const TaskSleep& sleep);

// The `auth_status` command: refresh_session's answer.
AuthStatus auth_status(Accounts& accounts, common::HttpClient& http);

// The `sign_out` command: tells the backend (its outcome ignored), deletes
// auth.json and empties the store. Throws only the store's own error.
AuthStatus sign_out(Accounts& accounts, common::HttpClient& http);

}  // namespace quillora::auth
