#include "auth/accounts.h"

#include "common/error.h"

#include <exception>
#include <stdexcept>

namespace quillora::auth {

using common::JsonValue;

namespace {

const JsonValue& require_member(const JsonValue& object, std::string_view key) {
    const JsonValue* v = last_member(object, key);
    if (v == nullptr) throw common::JsonError("missing field `" + std::string(key) + "`");
    return *v;
}

// Absent or null: the empty text.
std::string optional_string(const JsonValue& object, std::string_view key) {
    const JsonValue* v = last_member(object, key);
    if (v == nullptr || v->is_null()) return std::string();
    return common::read_string(*v);
}

// The first of `keys` that the metadata object holds as a string.
std::string metadata_text(const JsonValue& metadata, std::initializer_list<std::string_view> keys) {
    if (!metadata.is_object()) return std::string();
    for (auto key : keys) {
        const JsonValue* v = last_member(metadata, key);
        if (v != nullptr && v->is_string()) return v->as_string();
    }
    return std::string();
}

bool renewal_due(const Session& session, std::uint64_t now) {
    return session.expires_at <= saturating_add(now, token_margin_secs);
}

// One row of the backend's table `profiles`.
struct Profile {
    std::string full_name;
    std::string avatar_url;
};

std::vector<Profile> read_profiles(const JsonValue& v) {
    if (!v.is_array()) common::fail_invalid_type(v, "a sequence");
    std::vector<Profile> rows;
    for (const auto& item : v.items()) {
        common::RecordReader r(item, "struct Profile", {"full_name", "avatar_url"});
        Profile row;
        if (const JsonValue* f = r.get("full_name"); f != nullptr && !f->is_null()) {
            row.full_name = common::read_string(*f);
        }
        if (const JsonValue* a = r.get("avatar_url"); a != nullptr && !a->is_null()) {
            row.avatar_url = common::read_string(*a);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Completes the session with the profile and saves it unless the stored one
// changed since `from` was taken; a failed save is dropped (the stored session
// stays).
void complete_and_save(Accounts& accounts, common::HttpClient& http, Session session,
                       const SessionStore::Snapshot& from) {
    fetch_profile(http, accounts.backend, session);
    try {
        accounts.store.replace_if_unchanged(from, std::move(session));
    } catch (const std::exception&) {
        // As said above: the stored session stays.
    }
}

void sign_out_if_unchanged(Accounts& accounts, const SessionStore::Snapshot& from) {
    try {
        accounts.store.replace_if_unchanged(from, std::nullopt);
    } catch (const std::exception&) {
            // A session that cannot be removed stays, and the next renewal tries again.
    }
}

// The renewal itself; the caller holds refresh_lock. Looks again at the stored
// session, because another caller may have renewed it while this one waited.
AuthStatus renew_holding_lock(Accounts& accounts, common::HttpClient& http) {
    auto snap = accounts.store.snapshot();
    if (!snap.session) return accounts.auth_status_snapshot();
    Session session = *snap.session;

    if (renewal_due(session, accounts.store.now())) {
        JsonValue reply;
        try {
            JsonValue body = JsonValue::make_object({{"refresh_token", JsonValue::make_string(session.refresh_token)}});
            reply = auth_request(http, accounts.backend, "POST", "token?grant_type=refresh_token", body, std::nullopt);
        } catch (const common::TransportError&) {
            // Offline: keep the session as it is; a later attempt may succeed.
            return accounts.auth_status_snapshot();
        } catch (const common::AuthError&) {
            sign_out_if_unchanged(accounts, snap);
            return accounts.auth_status_snapshot();
        }
        try {
            session = session_from_token(read_token_response(reply), accounts.store.now());
        } catch (const common::JsonError&) {
            sign_out_if_unchanged(accounts, snap);
            return accounts.auth_status_snapshot();
        }
    }
    complete_and_save(accounts, http, std::move(session), snap);
    return accounts.auth_status_snapshot();
}

}  // namespace

TokenResponse read_token_response(const JsonValue& reply) {
    if (!reply.is_object()) common::fail_invalid_type(reply, "struct TokenResponse");
    TokenResponse t;
    t.access_token = common::read_string(require_member(reply, "access_token"));
    t.refresh_token = common::read_string(require_member(reply, "refresh_token"));
    t.expires_in = common::read_u64(require_member(reply, "expires_in"));
    const JsonValue& user = require_member(reply, "user");
    if (!user.is_object()) common::fail_invalid_type(user, "struct AuthUser");
    t.user.id = common::read_string(require_member(user, "id"));
    t.user.email = optional_string(user, "email");
    t.user.created_at = optional_string(user, "created_at");
    if (const JsonValue* m = last_member(user, "user_metadata")) t.user.user_metadata = *m;
    return t;
}

Session session_from_token(const TokenResponse& reply, std::uint64_t now) {
    Session s;
    s.access_token = reply.access_token;
    s.refresh_token = reply.refresh_token;
    s.expires_at = saturating_add(now, reply.expires_in);
    s.user.id = reply.user.id;
    s.user.email = reply.user.email;
    s.user.created_at = reply.user.created_at;
    s.user.name = metadata_text(reply.user.user_metadata, {"full_name", "name"});
    s.user.avatar_url = metadata_text(reply.user.user_metadata, {"avatar_url", "picture"});
    return s;
}

void fetch_profile(common::HttpClient& http, const BackendConfig& backend, Session& session) {
    try {
        auto request = common::http_get(backend.base_url + "/rest/v1/profiles?id=eq." +
                                        percent_encode(session.user.id) + "&select=full_name,avatar_url");
        request = with_api_key(std::move(request), backend);
        request.header("Authorization", "Bearer " + session.access_token);
        request.time_out(backend.query_timeout);
        const auto response = http.fetch(request);
        const auto rows = read_profiles(common::parse_json(response.body));
        if (rows.empty()) return;
        if (!rows.front().full_name.empty()) session.user.name = rows.front().full_name;
        if (!rows.front().avatar_url.empty()) session.user.avatar_url = rows.front().avatar_url;
    } catch (const std::exception&) {
        // The profile only decorates the session; without it the token
        // reply's name and picture stay.
    }
}

AuthStatus finish_sign_in(Accounts& accounts, common::HttpClient& http, const JsonValue& reply) {
    const std::uint64_t generation = accounts.store.generation();
    Session session;
    try {
        session = session_from_token(read_token_response(reply), accounts.store.now());
    } catch (const common::JsonError&) {
        throw std::runtime_error(std::string(unexpected_sign_in_answer));
    }
    fetch_profile(http, accounts.backend, session);
    accounts.store.store_session_if_current(std::move(session), generation, /*new_account=*/true);
    return accounts.auth_status_snapshot();
}

AuthStatus refresh_session(Accounts& accounts, common::HttpClient& http) {
    try {
        auto snap = accounts.store.snapshot();
        if (!snap.session) return accounts.auth_status_snapshot();
        if (!renewal_due(*snap.session, accounts.store.now())) {
            complete_and_save(accounts, http, *snap.session, snap);
            return accounts.auth_status_snapshot();
        }
        // Every renewal goes through the lock and looks again, so two callers
        // never spend the same refresh token.
        std::lock_guard lock(accounts.refresh_lock);
        return renew_holding_lock(accounts, http);
    } catch (const std::exception&) {
        return accounts.auth_status_snapshot();
    }
}

std::string valid_access_token(Accounts& accounts, common::HttpClient& http) {
    if (auto token = accounts.store.current_token()) return *token;
    std::lock_guard lock(accounts.refresh_lock);
    if (!accounts.store.current_token()) {
        try {
            renew_holding_lock(accounts, http);
        } catch (const std::exception&) {
            // The session left as it is decides the answer just below.
        }
    }
    if (auto token = accounts.store.current_token()) return *token;
    if (accounts.store.has_session()) throw std::runtime_error(std::string(renewal_unreachable));
    throw std::runtime_error(std::string(sign_in_to_use_ultra));
}

void token_refresh_task(Accounts& accounts, const std::function<std::shared_ptr<common::HttpClient>()>& http,
                        const TaskSleep& sleep) {
    for (;;) {
        try {
            if (auto client = http()) refresh_session(accounts, *client);
        } catch (const std::exception&) {
            // Renewal is retried at the next interval; a failure now changes nothing.
        }
        if (!sleep(refresh_interval)) return;
    }
}

AuthStatus auth_status(Accounts& accounts, common::HttpClient& http) { return refresh_session(accounts, http); }

AuthStatus sign_out(Accounts& accounts, common::HttpClient& http) {
    std::optional<std::string> token;
    if (auto session = accounts.store.session()) token = session->access_token;
    if (token) {
        try {
            auth_request(http, accounts.backend, "POST", "logout", JsonValue::make_object(), token);
        } catch (const std::exception&) {
            // The local sign-out happens whatever the backend says.
        }
    }
    accounts.store.store_session(std::nullopt);
    return accounts.auth_status_snapshot();
}

}  // namespace quillora::auth
