#pragma once
// The cloud engine's client: the transcription request to the backend's
// `transcribe` function, the reader of its answers (which keeps the usage
// snapshot up to date), and the connection warm-up.
//
// Everything here blocks its thread while it talks to the backend; callers run
// it as tasks on the runtime.

#include "auth/accounts.h"
#include "auth/backend.h"
#include "common/http_client.h"
#include "usage/usage.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::ultra {

inline constexpr std::chrono::seconds cloud_request_timeout{60};
// The largest transcription answer taken: a transcript of any real recording
// is far smaller.
inline constexpr std::uint64_t cloud_reply_limit = 4 << 20;  // 4 MiB
inline constexpr std::chrono::seconds prewarm_timeout{5};

// Shown when a successful answer's body is not a Reply: treating it as an
// empty transcript would silently drop the words of that audio.
inline constexpr std::string_view unreadable_answer = "Quillora Ultra sent an answer that can't be read.";

// What the `transcribe` function answers. Absent texts are "".
struct Reply {
    std::string transcript;
    std::optional<usage::Status> usage;
    std::string error;
    std::string message;

    bool operator==(const Reply&) const = default;
};

// Reads a body as a Reply: a JSON object (nothing but white space after it)
// whose members `transcript`, `error` and `message` are texts and whose
// `usage` is a Status or null; other members are ignored. Throws
// common::JsonError for anything else, a member given twice included.
Reply parse_reply(std::string_view body);

// The POST of `wav` to the `transcribe` function: the `apikey` header, the
// bearer token, a 60-second limit, an answer of at most cloud_reply_limit,
// and a multipart body of the parts `file` ("audio.wav", audio/wav) and
// `language_code`, in that order.
common::HttpRequest transcription_request(const auth::BackendConfig& backend, std::string_view access_token,
                                          std::string wav, std::string language_code);

// Sends a prepared request to the `transcribe` function and reads the answer.
//
// When the answer's body reads as a Reply that carries usage, that Status
// replaces the snapshot in `cache` first, whatever the status code. Then:
// - 2xx answers the Reply. A body that cannot be read to its end fails with
//   common::TransportError (usage::ultra_unreachable), and one that is not a
//   Reply or is past the request's size limit fails with unreadable_answer;
//   the reading error is the cause.
// - otherwise a Reply (an unreadable body counts as an empty one) whose
//   `error` is "limit_reached" fails with common::LimitReached; else a
//   non-empty `message` is the failure's text; else "Quillora Ultra error
//   (<code> <reason>)".
// When no answer arrives at all (no connection, DNS, TLS, time-out, a request
// that cannot be built) it fails with common::TransportError
// (usage::ultra_unreachable) with the client's error as its cause, and the
// snapshot is left alone.
Reply read_cloud_reply(common::HttpClient& http, const common::HttpRequest& request, usage::UsageCache& cache);

// A HEAD request to `url` with a 5-second limit and no extra headers (no key,
// no token), so a connection to the backend is open in the client's pool by
// the time the transcription is posted. The outcome is dropped; never fails.
// The controller starts it on the runtime at a key press and lets it go.
void prewarm_cloud(common::HttpClient& http, const std::string& url);

// The `cloud_usage` command: when a token can be had, asks the `transcribe`
// function for the usage (a GET) and reads the answer with read_cloud_reply,
// so the snapshot is refreshed; every failure on the way is dropped. Answers
// the snapshot after the attempt.
std::optional<usage::Status> cloud_usage(auth::Accounts& accounts, common::HttpClient& http,
                                         usage::UsageCache& cache);

}  // namespace quillora::ultra
