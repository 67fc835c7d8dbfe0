/*
 * Registers the Google sign-in page command, which builds a sign-in context from the shared
 * services on each call and answers the resulting auth status as JSON. The logo for the browser's
 * closing page is taken from the embedded assets and encoded once, at registration, before any
 * call.
 */
#include "app/commands/google_commands.h"

#include "app/commands/command_args.h"
#include "app/shell_handlers.h"
#include "auth/callback_server.h"
#include "auth/session.h"

#include <utility>

namespace quillora::app {

namespace {
constexpr std::string_view logo_key = "/assets/logo-Y216YaZT.png";
}

std::string google_logo_base64(const EmbeddedAssets& assets) {
    const auto logo = assets.body(logo_key);
    return logo ? auth::base64url_encode(*logo, auth::Base64Alphabet::standard) : std::string();
}

void register_google_commands(CommandTable& table, common::Runtime& runtime, auth::Accounts& accounts,
                              std::shared_ptr<common::HttpClient> http, auth::GoogleSignInState& google,
                              std::shared_ptr<auth::UrlOpener> opener, platform::WindowControl& windows,
                              const EmbeddedAssets& assets, auth::GoogleSignInOptions options) {
    // Encoded once: the same page ends every sign-in.
    auto logo = std::make_shared<const std::string>(google_logo_base64(assets));
    // runtime, accounts, google and windows are captured by reference and so must outlive the
    // table; http and opener are moved into the handler, which keeps them alive, and every call
    // reads the same shared logo string.
    add_blocking(table, runtime, "sign_in_google",
                 [&runtime, &accounts, http = std::move(http), &google, opener = std::move(opener), &windows, logo,
                  options](const common::JsonValue&) {
                     auth::GoogleSignInContext context{accounts,
                                                       *http,
                                                       runtime,
                                                       google,
                                                       *opener,
                                                       [&windows] { show_main_window(windows); },
                                                       *logo,
                                                       options};
                     return auth::auth_status_json(auth::sign_in_google(context));
                 });
}

}  // namespace quillora::app
