#pragma once
// Google sign-in in the user's browser: the OAuth authorization-code flow
// with PKCE (S256). The browser goes to the backend's authorize address and
// comes back to a one-shot listener on 127.0.0.1; the code it brings is
// exchanged for tokens, and the session is stored like any other sign-in.

#include "auth/accounts.h"
#include "auth/callback_server.h"
#include "common/http_client.h"
#include "common/runtime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillora::auth {

// The process-wide state of Google sign-ins, made once at start-up (tests make
// a fresh one). One flag serves every waiting sign-in: a cancel ends all of
// them.
struct GoogleSignInState {
    // Set by the cancel command, reset by each sign-in just before it opens
    // the browser, read by the waiting server. Only atomic loads and stores.
    std::atomic<bool> cancel{false};
};

// The `cancel_google_sign_in` command: sets the flag and returns at once; a
// waiting sign-in fails with "Sign-in cancelled." within about 100 ms.
inline void cancel_google_sign_in(GoogleSignInState& state) { state.cancel.store(true); }

// Opens a web address with the desktop's default handler (the user's browser).
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Throws std::runtime_error whose message is shown to the user when the
    // address could not be handed over. Safe from any thread.
    virtual void open(const std::string& url) = 0;
};

struct GoogleSignInOptions {
    // Tried in order; the first and the last name the range in the message
    // when every one is taken.
    std::uint16_t first_port = 47821;
    std::uint16_t last_port = 47825;
    CallbackServerLimits server;
};

// What one sign-in needs. The references must outlive the call.
struct GoogleSignInContext {
    Accounts& accounts;
    common::HttpClient& http;
    common::Runtime& runtime;  // its blocking pool runs the wait for the browser
    GoogleSignInState& state;
    UrlOpener& opener;
    std::function<void()> show_main_window;
    std::string logo_base64;  // the logo PNG in standard base64, for the browser's last page
    GoogleSignInOptions options{};
};

// A PKCE verifier: 32 random bytes from the system, URL-safe base64 without
// fill (43 characters). Throws common::OsError when the system has none.
std::string make_pkce_verifier();
// The S256 challenge: URL-safe base64 without fill of SHA-256 over the
// verifier's characters.
std::string pkce_challenge(std::string_view verifier);

// "<base>/auth/v1/authorize?provider=google&redirect_to=…&code_challenge=…&
// code_challenge_method=s256", every name and value form-urlencoded. Throws
// std::runtime_error with the URL parser's message when the base address does
// not parse.
std::string google_authorize_address(std::string_view base_url, std::string_view redirect_to,
                                     std::string_view challenge);

// The `sign_in_google` command: binds the listener, opens the browser, waits
// for the code (at most options.server.wait), exchanges it, stores the session
// (finish_sign_in), shows the main window and answers the signed-in status.
// Every failure is an exception whose own message is the text for the user;
// the session changes only on success. Blocks the calling thread while it
// waits for the browser's answer.
AuthStatus sign_in_google(GoogleSignInContext& context);

}  // namespace quillora::auth
