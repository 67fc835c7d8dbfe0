#pragma once
// The thin client of the hosted account backend: the key header that
// identifies the application, the one routine that calls the authentication
// API, and the translation of the backend's refusals into sentences for the
// user.

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::auth {

// Where the backend lives and the key that identifies this application to it.
// Both are build-time constants handed in at start-up; tests point them at a
// loopback server.
struct BackendConfig {
    std::string base_url;         // origin without a trailing slash
    std::string publishable_key;  // sent as the `apikey` header
    // Limits on a whole exchange: the authentication API, and the profile
    // table and usage query. Tests shorten them.
    std::chrono::milliseconds auth_timeout{20000};
    std::chrono::milliseconds query_timeout{10000};

    // Account sign-in is available only with both.
    bool configured() const { return !base_url.empty() && !publishable_key.empty(); }
};

// Shown when the authentication API cannot be reached or its answer cannot
// be read.
inline constexpr std::string_view sign_in_server_unreachable =
    "Can't reach Quillora's sign-in server. Check your internet connection.";

// Adds the `apikey` header with the publishable key.
common::HttpRequest with_api_key(common::HttpRequest request, const BackendConfig& backend);

// Percent-encodes everything but the unreserved characters, so an id can be
// put into a URL without changing its shape.
std::string percent_encode(std::string_view text);

// Compact JSON with the members of every object, nested ones included, in
// ascending byte order of their names.
std::string sorted_compact_json(const common::JsonValue& value);

// Calls "<base>/auth/v1/<path>" with the JSON body (sent compact and sorted),
// the key header, the bearer token when given, and a limit of auth_timeout (20
// seconds) on the whole exchange.
//
// Answers the reply's JSON value for a 2xx status (null when the body is
// empty or not JSON). Throws common::AuthError (auth_error_from_reply) for any
// other status, and common::TransportError whose text is
// sign_in_server_unreachable, with the client's error nested, when the
// exchange or the reading of the body fails; a body past 1 MiB (the client's
// default limit, far above any real answer) cannot be read either.
common::JsonValue auth_request(common::HttpClient& http, const BackendConfig& backend, std::string_view method,
                               std::string_view path, const common::JsonValue& body,
                               const std::optional<std::string>& bearer);

// The AuthError for a refused request, from the reply's JSON value (null when
// the body was not JSON). Never fails.
common::AuthError auth_error_from_reply(const common::JsonValue& reply);

// The last member named `key` of an object (a key given twice keeps its last
// value), or nullptr.
const common::JsonValue* last_member(const common::JsonValue& object, std::string_view key);

}  // namespace quillora::auth
