#pragma once
// Every piece of audio the dictation engine wants as text goes through
// transcribe_audio: the cloud engine when it is chosen and the usage allows
// it, else (or when the backend reports the limit) the on-device engine when
// its model is downloaded.

#include "common/http_client.h"
#include "common/runtime.h"
#include "settings/settings.h"
#include "usage/usage.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora::auth {
struct Accounts;
}
namespace quillora::local_stt {
class LocalStt;
}

namespace quillora::stt {

// The process-wide pieces a transcription uses, made once at start-up (tests
// make their own) and handed to every caller. All must outlive the calls.
struct Engines {
    common::Runtime& runtime;        // its blocking pool runs the on-device passes
    auth::Accounts& accounts;        // the access token and the backend's address and key
    usage::UsageCache& usage;        // read at the start of each call, written by the reply reader
    local_stt::LocalStt& local;      // the on-device engine and its models folder
    // Wall clock in milliseconds since the Unix epoch, for the usage test.
    std::function<std::uint64_t()> now_ms = usage::now_millis;
};

// Whether the cloud engine is the chosen one: so in the settings, in a build
// with backend settings. A build without them can never sign in, so there the
// on-device engine takes the cloud's place; the stored setting is left as it
// is (the pages likewise treat nobody signed in as the device).
bool cloud_engine_chosen(const settings::Settings& settings, bool backend_configured);

// Whether the cloud engine takes a dictation now: it is chosen and `usage`
// allows it. The one rule behind the cloud warm-up, the history record's
// provider, the model warm-up and whether dictation is ready at start.
bool cloud_in_use(const settings::Settings& settings, bool backend_configured,
                  const std::optional<usage::Status>& usage, std::uint64_t now_ms);

// The text of `samples` (16 kHz mono), trimmed of white space; an empty text
// is a valid answer. Reads `stt_provider`, `stt_language` and `local_model` of
// `settings`; the on-device engine gets a copy of the whole record. Without
// cloud_engine_chosen the on-device engine answers, with its own failures.
//
// The usage snapshot is looked at once, at the start. The cloud path fails
// with valid_access_token's error, with ultra::read_cloud_reply's failures,
// and with common::LimitReached when the limit is reached and the model of
// `local_model` is not downloaded; with the model, the limit sends the same
// samples to the device instead. On-device failures are the engine's own.
//
// Blocks the calling thread (a task of the runtime) for the request; on-device
// passes run on the runtime's blocking pool and are waited for. Safe to call
// from many tasks at once. Once `cancel` is set, an on-device pass ends early
// with local_stt::PassCancelled.
std::string transcribe_audio(std::vector<float> samples, common::HttpClient& http,
                             const settings::Settings& settings, const Engines& engines,
                             const common::CancelToken& cancel = common::CancelToken());

}  // namespace quillora::stt
