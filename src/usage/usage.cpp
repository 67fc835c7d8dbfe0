#include "usage/usage.h"

#include "common/error.h"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace quillora::usage {

using common::JsonValue;

std::optional<Status> parse_usage_status(const JsonValue& value) {
    if (value.is_null()) return std::nullopt;
    common::RecordReader r(value, "struct Status",
                           {"window_used_secs", "window_limit_secs", "period_used_secs", "period_limit_secs",
                            "available", "available_at"});
    Status s;
    s.window_used_secs = common::read_f64(r.require("window_used_secs"));
    s.window_limit_secs = common::read_f64(r.require("window_limit_secs"));
    s.period_used_secs = common::read_f64(r.require("period_used_secs"));
    s.period_limit_secs = common::read_f64(r.require("period_limit_secs"));
    s.available = common::read_bool(r.require("available"));
    if (const JsonValue* at = r.get("available_at"); at != nullptr && !at->is_null()) {
        s.available_at = common::read_u64(*at);
    }
    return s;
}

namespace {

void write_status(common::JsonWriter& w, const Status& s) {
    w.begin_object();
    w.key("window_used_secs");
    w.f64(s.window_used_secs);
    w.key("window_limit_secs");
    w.f64(s.window_limit_secs);
    w.key("period_used_secs");
    w.f64(s.period_used_secs);
    w.key("period_limit_secs");
    w.f64(s.period_limit_secs);
    w.key("available");
    w.boolean(s.available);
    w.key("available_at");
    if (s.available_at) {
        w.uint(*s.available_at);
    } else {
        w.null();
    }
    w.end_object();
}

}  // namespace

std::string status_json(const Status& status) {
    common::JsonWriter w(false);
    write_status(w, status);
    return w.take();
}

std::string usage_json(const std::optional<Status>& status) { return status ? status_json(*status) : "null"; }

void UsageCache::store(const Status& status) {
    std::lock_guard lock(lock_);
    status_ = status;
}

std::optional<Status> UsageCache::snapshot() const {
    std::lock_guard lock(lock_);
    return status_;
}

std::uint64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool usage_allows_cloud(const std::optional<Status>& status, std::uint64_t now_ms) {
    if (!status) return true;
    if (status->available) return true;
    return status->available_at && *status->available_at <= now_ms;
}

std::string transcribe_url(const auth::BackendConfig& backend) {
    return backend.base_url + "/functions/v1/transcribe";
}

Reply parse_reply(std::string_view body) {
    try {
        const JsonValue v = common::parse_json(body);
        if (!v.is_object()) return Reply{};
        common::RecordReader r(v, "struct Reply", {"transcript", "usage", "error", "message"});
        Reply reply;
        if (const JsonValue* t = r.get("transcript")) reply.transcript = common::read_string(*t);
        if (const JsonValue* u = r.get("usage")) reply.usage = parse_usage_status(*u);
        if (const JsonValue* e = r.get("error")) reply.error = common::read_string(*e);
        if (const JsonValue* m = r.get("message")) reply.message = common::read_string(*m);
        return reply;
    } catch (const common::JsonError&) {
        return Reply{};
    }
}

Reply read_cloud_reply(common::HttpClient& http, const common::HttpRequest& request, UsageCache& cache) {
    common::HttpResponse response;
    try {
        response = http.exchange(request);
    } catch (const common::TransportError&) {
        std::throw_with_nested(common::TransportError(std::string(ultra_unreachable)));
    }
    const Reply reply = response.body_error ? Reply{} : parse_reply(response.body);
    if (reply.usage) cache.store(*reply.usage);
    if (response.success()) return reply;
    if (reply.error && *reply.error == "limit_reached") throw common::LimitReached(std::string(limit_reached_text));
    if (reply.message && !reply.message->empty()) throw std::runtime_error(*reply.message);
    throw std::runtime_error("Quillora Ultra error (" + common::status_display(response.status) + ")");
}

std::optional<Status> cloud_usage(auth::Accounts& accounts, common::HttpClient& http, UsageCache& cache) {
    try {
        const std::string token = auth::valid_access_token(accounts, http);
        auto request = auth::with_api_key(common::http_get(transcribe_url(accounts.backend)), accounts.backend);
        request.header("Authorization", "Bearer " + token);
        request.time_out(accounts.backend.query_timeout);
        read_cloud_reply(http, request, cache);
    } catch (const std::exception&) {
        // The command answers the snapshot whatever happened on the way.
    }
    return cache.snapshot();
}

}  // namespace quillora::usage
