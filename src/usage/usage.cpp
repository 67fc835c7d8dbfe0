/*
 * Converts a usage status between JSON and the Status struct, keeps the latest status in a
 * mutex-guarded cache, and decides from a status and the current time whether the cloud may be
 * used.
 */
#include "usage/usage.h"

#include "common/error.h"

#include <chrono>
#include <exception>
#include <stdexcept>

namespace quillora::usage {

using common::JsonValue;

std::optional<Status> parse_usage_status(const JsonValue& value) {
    // A JSON null means no status; otherwise the five numeric and boolean fields are required, and
    // available_at may be missing or null.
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
    // available_at is always written, as null when absent, which parse_usage_status reads back as
    // no time.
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

// The mutex lets one thread store a status while others take snapshots, and each snapshot is a
// copy.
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
    // A clock set before the epoch gives 0 rather than wrapping to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool usage_allows_cloud(const std::optional<Status>& status, std::uint64_t now_ms) {
    // Having no status allows the cloud. An unavailable status allows it once available_at is
    // reached: with available_at 1000, a time of 999 is refused and 1000 is allowed.
    if (!status) return true;
    if (status->available) return true;
    return status->available_at && *status->available_at <= now_ms;
}

std::string transcribe_url(const auth::BackendConfig& backend) {
    return backend.base_url + "/functions/v1/transcribe";
}

}  // namespace quillora::usage
