/*
 * Talks to the transcription backend. transcription_request builds the multipart POST with the WAV
 * and language code. read_cloud_reply performs any exchange, stores whatever usage a readable body
 * carries, and then turns the reply into a Reply or a typed error. prewarm_cloud sends a HEAD
 * request only to open a connection. cloud_usage sends a GET through read_cloud_reply so that its
 * usage lands in the cache, then answers the cache snapshot.
 */
#include "ultra/cloud.h"

#include "common/error.h"
#include "common/json.h"

#include <exception>
#include <stdexcept>

namespace quillora::ultra {

using common::JsonValue;

Reply parse_reply(std::string_view body) {
    const JsonValue v = common::parse_json(body);
    if (!v.is_object()) common::fail_invalid_type(v, "struct Reply");
    // Each listed field is optional; a missing one keeps the Reply default.
    const common::RecordReader r(v, "struct Reply", {"transcript", "usage", "error", "message"});
    Reply reply;
    if (const JsonValue* t = r.get("transcript")) reply.transcript = common::read_string(*t);
    if (const JsonValue* u = r.get("usage")) reply.usage = usage::parse_usage_status(*u);
    if (const JsonValue* e = r.get("error")) reply.error = common::read_string(*e);
    if (const JsonValue* m = r.get("message")) reply.message = common::read_string(*m);
    return reply;
}

common::HttpRequest transcription_request(const auth::BackendConfig& backend, std::string_view access_token,
                                          std::string wav, std::string language_code) {
    common::HttpRequest request = auth::with_api_key(common::http_post(usage::transcribe_url(backend)), backend);
    request.header("Authorization", "Bearer " + std::string(access_token));
    request.time_out(cloud_request_timeout);
    request.max_body_bytes = cloud_reply_limit;
    request.multipart.push_back({"file", std::move(wav), "audio.wav", "audio/wav"});
    request.multipart.push_back({"language_code", std::move(language_code), std::nullopt, std::nullopt});
    return request;
}

Reply read_cloud_reply(common::HttpClient& http, const common::HttpRequest& request, usage::UsageCache& cache) {
    common::HttpResponse response;
    try {
        response = http.exchange(request);
    } catch (const std::exception&) {
        // Any failure of the exchange itself becomes a TransportError with the original nested
        // inside it.
        std::throw_with_nested(common::TransportError(std::string(usage::ultra_unreachable)));
    }

    std::optional<Reply> reply;
    std::exception_ptr unreadable;
    if (response.body_too_large) {
        unreadable = std::make_exception_ptr(common::BodyTooLarge(request.max_body_bytes));
    } else if (response.body_error) {
        unreadable = std::make_exception_ptr(common::TransportError(*response.body_error));
    } else {
        try {
            reply = parse_reply(response.body);
        } catch (const common::JsonError&) {
            unreadable = std::current_exception();
        }
    }
    // Usage is stored before the status is checked, so a failed reply still updates the cache.
    if (reply && reply->usage) cache.store(*reply->usage);

    if (response.success()) {
        if (reply) return std::move(*reply);
        // A success that carries no readable transcript is not an empty
        // transcript: the caller must see a failure it can fall back from.
        try {
            // On this path unreadable is set in every case: an oversized body, a body read error
            // or a JSON error.
            std::rethrow_exception(unreadable);
        } catch (const common::BodyTooLarge&) {
            // Every byte arrived that was allowed; what the server sent is
            // not an answer that can be read.
            std::throw_with_nested(std::runtime_error(std::string(unreadable_answer)));
        } catch (const common::TransportError&) {
            std::throw_with_nested(common::TransportError(std::string(usage::ultra_unreachable)));
        } catch (const std::exception&) {
            std::throw_with_nested(std::runtime_error(std::string(unreadable_answer)));
        }
    }

    // An unreadable failure body falls back to an empty Reply. For example, a 503 with an HTML
    // body ends in the generic status error.
    const Reply failure = reply.value_or(Reply{});
    // The limit is checked before the message, so a limit reply with text still raises
    // LimitReached, which transcribe_audio can fall back from.
    if (failure.error == "limit_reached") throw common::LimitReached(std::string(usage::limit_reached_text));
    if (!failure.message.empty()) throw std::runtime_error(failure.message);
    throw std::runtime_error("Quillora Ultra error (" + common::status_display(response.status) + ")");
}

void prewarm_cloud(common::HttpClient& http, const std::string& url) {
    try {
        http.exchange(common::http_head(url).time_out(prewarm_timeout));
    } catch (...) {
        // Only the connection it leaves behind matters.
    }
}

std::optional<usage::Status> cloud_usage(auth::Accounts& accounts, common::HttpClient& http,
                                         usage::UsageCache& cache) {
    try {
        const std::string token = auth::valid_access_token(accounts, http);
        auto request = auth::with_api_key(common::http_get(usage::transcribe_url(accounts.backend)), accounts.backend);
        request.header("Authorization", "Bearer " + token);
        request.time_out(accounts.backend.query_timeout);
        // The reply itself is discarded, and a failure status throws only after its usage has been
        // stored.
        read_cloud_reply(http, request, cache);
    } catch (const std::exception&) {
        // The command answers the snapshot whatever happened on the way.
    }
    return cache.snapshot();
}

}  // namespace quillora::ultra
