#pragma once
// The account's cloud usage: the latest Status the backend reported, kept in
// memory only, and the rule that decides whether the cloud engine may be used
// now. The cloud client's reply reader (src/ultra) is the one writer of the
// snapshot.

#include "auth/accounts.h"
#include "common/http_client.h"
#include "common/json.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::usage {

struct Status {
    double window_used_secs = 0;
    double window_limit_secs = 0;
    double period_used_secs = 0;
    double period_limit_secs = 0;
    bool available = false;
    std::optional<std::uint64_t> available_at;  // milliseconds since the Unix epoch

    bool operator==(const Status&) const = default;
};

// Reads the `usage` member of a backend answer: null gives nothing, an object
// gives a Status. Throws common::JsonError ("missing field `x`", "duplicate
// field `x`", or an invalid type naming what was expected).
std::optional<Status> parse_usage_status(const common::JsonValue& value);

// The Status as the pages receive it: the six members in order, compact.
std::string status_json(const Status& status);
// "null" or status_json.
std::string usage_json(const std::optional<Status>& status);

// The process-wide snapshot: empty at launch, never stored on disk, never
// emptied again. The lock is held only to copy a Status in or out.
class UsageCache {
public:
    void store(const Status& status);
    std::optional<Status> snapshot() const;

private:
    mutable std::mutex lock_;
    std::optional<Status> status_;
};

// Wall-clock milliseconds since the Unix epoch (0 before it).
std::uint64_t now_millis();

// Whether the cloud engine may be used now: no Status yet, or available, or
// available_at reached (equal counts). The seconds are not consulted.
bool usage_allows_cloud(const std::optional<Status>& status, std::uint64_t now_ms);

// ---- what the cloud client (src/ultra) shares with the usage side ----

// "<base>/functions/v1/transcribe".
std::string transcribe_url(const auth::BackendConfig& backend);

inline constexpr std::string_view ultra_unreachable = "Can't reach Quillora Ultra. Check your internet connection.";
inline constexpr std::string_view limit_reached_text =
    "Quillora Ultra limit reached for now. Download an on-device model in Models to keep dictating.";

}  // namespace quillora::usage
