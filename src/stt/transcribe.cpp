/*
 * Turns audio into text with the cloud or the on-device engine. transcribe_audio picks the engine:
 * the device when the cloud is not chosen, the device or a LimitReached error when the usage
 * snapshot forbids the cloud, and otherwise the cloud, falling back to the device only when the
 * backend reports the limit and the model is present. on_device runs the local pass on the
 * runtime's blocking pool and waits for it. in_the_cloud encodes WAV, gets a token and reads the
 * reply, which also stores usage.
 */
#include "stt/transcribe.h"

#include "auth/accounts.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/unicode.h"
#include "local_stt/engine.h"
#include "ultra/cloud.h"
#include "ultra/language.h"
#include "ultra/wav.h"
#include "usage/usage.h"

#include <utility>

namespace quillora::stt {

namespace {

std::string on_device(std::vector<float> samples, const settings::Settings& settings, const Engines& engines,
                      const common::CancelToken& cancel) {
    // The blocking task gets its own settings clone and samples. The engine is captured by
    // reference, which holds because get() blocks until the pass ends and Engines outlives the
    // call.
    settings::Settings copy = settings::clone_settings(settings);
    std::string id = engines.local.resolve_local_model(copy.local_model);
    local_stt::LocalStt& local = engines.local;
    auto pass = engines.runtime.spawn_blocking(
        [&local, id = std::move(id), samples = std::move(samples), copy = std::move(copy), cancel] {
            return local.local_transcribe(id, samples, copy, cancel);
        });
    return pass.get();
}

bool local_model_present(const settings::Settings& settings, const Engines& engines) {
    return engines.local.model_file_present(engines.local.resolve_local_model(settings.local_model));
}

std::string in_the_cloud(const std::vector<float>& samples, common::HttpClient& http,
                         const settings::Settings& settings, const Engines& engines) {
    std::string wav = ultra::encode_wav(samples);
    const std::string token = auth::valid_access_token(engines.accounts, http);
    const common::HttpRequest request = ultra::transcription_request(
        engines.accounts.backend, token, std::move(wav), ultra::language_code(settings.stt_language));
    const ultra::Reply reply = ultra::read_cloud_reply(http, request, engines.usage);
    // The transcript is trimmed here so that the cloud answer matches the trimmed text the caller
    // expects.
    return std::string(common::trim_unicode(reply.transcript));
}

}  // namespace

bool cloud_engine_chosen(const settings::Settings& settings, bool backend_configured) {
    return backend_configured && settings.stt_provider == settings::SttProvider::sarvam;
}

bool cloud_in_use(const settings::Settings& settings, bool backend_configured,
                  const std::optional<usage::Status>& usage, std::uint64_t now_ms) {
    return cloud_engine_chosen(settings, backend_configured) && usage::usage_allows_cloud(usage, now_ms);
}

std::string transcribe_audio(std::vector<float> samples, common::HttpClient& http,
                             const settings::Settings& settings, const Engines& engines,
                             const common::CancelToken& cancel) {
    if (!cloud_engine_chosen(settings, engines.accounts.backend.configured()))
        return on_device(std::move(samples), settings, engines, cancel);

    if (!usage::usage_allows_cloud(engines.usage.snapshot(), engines.now_ms())) {
        if (!local_model_present(settings, engines)) throw common::LimitReached(std::string(usage::limit_reached_text));
        return on_device(std::move(samples), settings, engines, cancel);
    }

    try {
        // The samples are passed by reference so they are still available for the on-device
        // fallback below.
        return in_the_cloud(samples, http, settings, engines);
    } catch (const common::LimitReached&) {
        // Without the model, the backend's own LimitReached reaches the caller unchanged.
        if (!local_model_present(settings, engines)) throw;
    }
    return on_device(std::move(samples), settings, engines, cancel);
}

}  // namespace quillora::stt
