/*
 * Runs the browser sign-in end to end. A random verifier and its SHA-256 challenge are made, and
 * an authorize address carrying the challenge and a loopback redirect is built. sign_in_google
 * opens that address and waits on the blocking pool for the code that the callback server
 * receives. It then posts the code with the verifier to the token endpoint and hands the reply to
 * finish_sign_in.
 */
#include "auth/google_sign_in.h"

#include "auth/backend.h"
#include "common/error.h"
#include "common/json.h"
#include "common/url.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace quillora::auth {

std::string make_pkce_verifier() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    // getrandom may fill fewer bytes than asked, so it is called again for the rest; EINTR
    // retries, and any other error is thrown by throw_errno.
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            common::throw_errno();
        }
        filled += static_cast<std::size_t>(n);
    }
    // 32 bytes are 256 bits, which is 42.67 six-bit characters, so the unpadded text is 43
    // characters long.
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                            Base64Alphabet::url_safe);
}

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest answers 1 on success and sets length to 32 for SHA-256, which makes the challenge
    // 43 characters too.
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), length),
                            Base64Alphabet::url_safe);
}

std::string google_authorize_address(std::string_view base_url, std::string_view redirect_to,
                                     std::string_view challenge) {
    auto parsed = common::parse_web_url(std::string(base_url) + "/auth/v1/authorize");
    // parse_web_url reports a bad address through an empty url and a message rather than an
    // exception, so it is turned into one here.
    if (!parsed.url) throw std::runtime_error(parsed.error);
    const std::string pairs = common::form_urlencode_pairs({{"provider", "google"},
                                                            {"redirect_to", std::string(redirect_to)},
                                                            {"code_challenge", std::string(challenge)},
                                                            {"code_challenge_method", "s256"}});
    auto& query = parsed.url->query;
    // A query already present in the base address is kept, and the pairs follow it after "&"; an
    // absent or empty one is replaced outright.
    if (query && !query->empty())
        *query += "&" + pairs;
    else
        query = pairs;
    return parsed.url->href();
}

AuthStatus sign_in_google(GoogleSignInContext& context) {
    const auto& options = context.options;
    // An empty result means every port from first_port through last_port was taken.
    auto listener = bind_callback_listener(options.first_port, options.last_port);
    if (!listener)
        throw std::runtime_error("Couldn't start sign-in: ports " + std::to_string(options.first_port) + "\u2013" +
                                 std::to_string(options.last_port) + " are busy.");

    const std::string verifier = make_pkce_verifier();
    const std::string challenge = pkce_challenge(verifier);
    // The redirect names the port actually bound, so the browser comes back to this listener and
    // no other.
    const std::string redirect = "http://127.0.0.1:" + std::to_string(listener->port()) + "/auth/callback";
    const std::string authorize = google_authorize_address(context.accounts.backend.base_url, redirect, challenge);

    // A cancel left over from an earlier sign-in, or pressed while none was
    // waiting, must not end this one.
    context.state.cancel.store(false);
    // When the opener throws, no wait has been started and the sign-in ends here.
    context.opener.open(authorize);

    // The wait runs on the blocking pool; the listener goes with it and is
    // closed there on every outcome.
    auto owned = std::make_shared<CallbackListener>(std::move(*listener));
    auto wait = context.runtime.spawn_blocking(
        [owned, &cancel = context.state.cancel, logo = context.logo_base64, limits = options.server] {
            return google_callback_server(std::move(*owned), cancel, logo, limits);
        });
    const std::string code = wait.get();

    const auto body = common::JsonValue::make_object({{"auth_code", common::JsonValue::make_string(code)},
                                                      {"code_verifier", common::JsonValue::make_string(verifier)}});
    // The exchange sends no bearer token; the grant type travels in the query, and the verifier
    // proves this process asked for the code.
    const auto reply =
        auth_request(context.http, context.accounts.backend, "POST", "token?grant_type=pkce", body, std::nullopt);
    AuthStatus status = finish_sign_in(context.accounts, context.http, reply);
    // This is reached only after finish_sign_in returned, so a failed exchange leaves the window
    // as it was.
    if (context.show_main_window) context.show_main_window();
    return status;
}

}  // namespace quillora::auth
