/*
 * Reads and writes auth.json and keeps the signed-in session in SessionStore under three mutexes:
 * path_lock_ for the file path, save_lock_ across a whole save, and lock_ for the session and
 * generation. Each save takes save_lock_ first, writes or deletes the file, and only then takes
 * lock_ to change memory, so a write that throws leaves memory untouched. Every change of
 * generation_ happens under save_lock_, which is what lets a conditional save check the generation
 * and then write without it moving in between.
 */
#include "auth/session.h"

#include "common/error.h"
#include "common/files.h"
#include "common/json.h"

#include <chrono>
#include <limits>
#include <system_error>

namespace quillora::auth {

using common::JsonValue;

std::uint64_t system_clock_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before the epoch gives 0 instead of a wrapped huge value.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The sum overflows exactly when a exceeds max - b; for example, a = max - 10 and b = 20
    // answers max.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

namespace {

void write_user(common::JsonWriter& w, const User& u) {
    w.begin_object();
    w.key("id");
    w.string(u.id);
    w.key("email");
    w.string(u.email);
    w.key("name");
    w.string(u.name);
    w.key("avatar_url");
    w.string(u.avatar_url);
    w.key("created_at");
    w.string(u.created_at);
    w.end_object();
}

User read_user(const JsonValue& v) {
    common::RecordReader r(v, "struct User", {"id", "email", "name", "avatar_url", "created_at"});
    User u;
    u.id = common::read_string(r.require("id"));
    u.email = common::read_string(r.require("email"));
    u.name = common::read_string(r.require("name"));
    u.avatar_url = common::read_string(r.require("avatar_url"));
    u.created_at = common::read_string(r.require("created_at"));
    return u;
}

}  // namespace

std::string session_json(const Session& s) {
    // true selects the pretty form kept in auth.json; user_json and auth_status_json pass false
    // for compact answers.
    common::JsonWriter w(true);
    w.begin_object();
    w.key("access_token");
    w.string(s.access_token);
    w.key("refresh_token");
    w.string(s.refresh_token);
    w.key("expires_at");
    w.uint(s.expires_at);
    w.key("user");
    write_user(w, s.user);
    w.end_object();
    return w.take();
}

Session parse_session(std::string_view text) {
    const JsonValue v = common::parse_json(text);
    common::RecordReader r(v, "struct Session", {"access_token", "refresh_token", "expires_at", "user"});
    Session s;
    s.access_token = common::read_string(r.require("access_token"));
    s.refresh_token = common::read_string(r.require("refresh_token"));
    s.expires_at = common::read_u64(r.require("expires_at"));
    s.user = read_user(r.require("user"));
    return s;
}

std::optional<Session> load_session_file(const std::filesystem::path& path) {
    try {
        // Far beyond any real session; past it the file counts as unreadable.
        auto text = common::read_file(path, 1 << 20);
        // An empty answer from read_file is treated like a missing file.
        if (!text) return std::nullopt;
        return parse_session(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string user_json(const User& user) {
    common::JsonWriter w(false);
    write_user(w, user);
    return w.take();
}

std::string auth_status_json(const AuthStatus& status, std::optional<bool> needs_code) {
    common::JsonWriter w(false);
    w.begin_object();
    w.key("configured");
    w.boolean(status.configured);
    w.key("user");
    if (status.user) {
        write_user(w, *status.user);
    } else {
        // The user member is always written, as null when signed out; needs_code appears only when
        // a value is passed.
        w.null();
    }
    if (needs_code) {
        w.key("needs_code");
        w.boolean(*needs_code);
    }
    w.end_object();
    return w.take();
}

SessionStore::SessionStore(Clock clock) : clock_(std::move(clock)) {}

void SessionStore::set_auth_file_path(std::filesystem::path path) {
    std::lock_guard lock(path_lock_);
    // Only the first path is kept; later calls change nothing.
    if (!auth_file_path_) auth_file_path_ = std::move(path);
}

std::optional<std::filesystem::path> SessionStore::auth_file_path() const {
    std::lock_guard lock(path_lock_);
    return auth_file_path_;
}

void SessionStore::load(std::optional<Session> session) {
    std::lock_guard lock(lock_);
    session_ = std::move(session);
}

// Each caller holds save_lock_ and not lock_, so file I/O never blocks readers of the session.
void SessionStore::write_or_delete(const std::optional<Session>& session, const std::filesystem::path& path) {
    if (session) {
        // Owner-only from the moment the file exists: it holds the tokens.
        common::write_file_atomic(path, session_json(*session), 0600);
    } else {
        // The tokens go wherever the last save put them, also behind a link.
        try {
            common::remove_file(path);
        } catch (const std::exception&) {
            // Signed out in memory either way; the next save replaces the file.
        }
    }
}

void SessionStore::store_session(std::optional<Session> session) {
    auto path = auth_file_path();
    // The path is read under path_lock_ before save_lock_ is taken, so these two locks are never
    // held together.
    if (!path) throw std::runtime_error("auth not initialised");
    std::lock_guard save(save_lock_);
    write_or_delete(session, *path);
    std::lock_guard lock(lock_);
    session_ = std::move(session);
    // Every save here, session or clearing, moves to a new generation.
    ++generation_;
}

bool SessionStore::store_session_if_current(std::optional<Session> session, std::uint64_t generation,
                                            bool new_account) {
    auto path = auth_file_path();
    if (!path) throw std::runtime_error("auth not initialised");
    std::lock_guard save(save_lock_);
    // generation() takes lock_ briefly; because generation_ only changes under save_lock_, which
    // is held here, the value checked is still current when the file is written.
    if (this->generation() != generation) return false;
    write_or_delete(session, *path);
    std::lock_guard lock(lock_);
    // A renewal keeps the generation. For example, starting at 5, a renewal saves and the
    // generation stays 5; a sign-out then makes it 6, and a slower renewal still holding 5 is
    // refused.
    if (new_account || !session) ++generation_;
    session_ = std::move(session);
    return true;
}

bool SessionStore::replace_if_unchanged(const Snapshot& from, std::optional<Session> session) {
    auto path = auth_file_path();
    if (!path) throw std::runtime_error("auth not initialised");
    std::lock_guard save(save_lock_);
    {
        std::lock_guard lock(lock_);
        // Equal presence means that both sessions exist whenever the token check below runs; user
        // details may differ, so a profile update alone does not refuse.
        if (generation_ != from.generation || session_.has_value() != from.session.has_value()) return false;
        if (session_ && (session_->access_token != from.session->access_token ||
                         session_->refresh_token != from.session->refresh_token)) {
            return false;
        }
    }
    // lock_ was released before the file write and is taken again below; save_lock_, held
    // throughout, keeps other saves out in between.
    write_or_delete(session, *path);
    std::lock_guard lock(lock_);
    // Replacing tokens keeps the generation, because an older snapshot already fails the token
    // comparison; only a clearing has to be marked.
    if (!session) ++generation_;
    session_ = std::move(session);
    return true;
}

SessionStore::Snapshot SessionStore::snapshot() const {
    std::lock_guard lock(lock_);
    return {session_, generation_};
}

std::optional<Session> SessionStore::session() const {
    std::lock_guard lock(lock_);
    return session_;
}

std::uint64_t SessionStore::generation() const {
    std::lock_guard lock(lock_);
    return generation_;
}

std::optional<std::string> SessionStore::current_token() const {
    // The clock is read before lock_ is taken, so a slow clock never holds up other readers.
    const std::uint64_t now = clock_();
    std::lock_guard lock(lock_);
    if (!session_) return std::nullopt;
    // The comparison is strict: with now = 1000, an expiry of 1060 gives nullopt and 1061 gives
    // the token; saturation keeps a clock near the maximum from wrapping into a small bound.
    if (session_->expires_at > saturating_add(now, token_margin_secs)) return session_->access_token;
    return std::nullopt;
}

bool SessionStore::has_session() const {
    std::lock_guard lock(lock_);
    return session_.has_value();
}

AuthStatus SessionStore::auth_status_snapshot(bool configured) const {
    std::lock_guard lock(lock_);
    AuthStatus status;
    status.configured = configured;
    // configured is reported as given, independent of whether a session is stored.
    if (session_) status.user = session_->user;
    return status;
}

}  // namespace quillora::auth
