#pragma once
// The page command `sign_in_google`. (`cancel_google_sign_in` is answered at
// once by start-up's own table entry: auth::cancel_google_sign_in on the same
// auth::GoogleSignInState.)
//
// Start-up registers it with:
//
//   void register_google_commands(CommandTable& table, common::Runtime& runtime, auth::Accounts& accounts,
//                                 std::shared_ptr<common::HttpClient> http, auth::GoogleSignInState& google,
//                                 std::shared_ptr<auth::UrlOpener> opener, platform::WindowControl& windows,
//                                 const EmbeddedAssets& assets, auth::GoogleSignInOptions options = {});
//
// with `opener` = std::make_shared<auth::XdgOpener>() (auth/google_browser.h)
// and `assets` = EmbeddedAssets::compiled().

#include "app/assets.h"
#include "app/commands/dispatcher.h"
#include "auth/accounts.h"
#include "auth/google_sign_in.h"
#include "common/http_client.h"
#include "common/runtime.h"
#include "platform/windows.h"

#include <memory>
#include <string>

namespace quillora::app {

// The page set's logo in standard base64 with "=" fill, for the page the
// browser shows at the end; empty when the page set has no logo.
std::string google_logo_base64(const EmbeddedAssets& assets);

// Registers `sign_in_google` (no arguments; answers the AuthStatus with
// `configured` and `user`). It runs on the runtime's pool for blocking work,
// since it waits up to five minutes for the browser. Everything passed in must
// outlive the table.
void register_google_commands(CommandTable& table, common::Runtime& runtime, auth::Accounts& accounts,
                              std::shared_ptr<common::HttpClient> http, auth::GoogleSignInState& google,
                              std::shared_ptr<auth::UrlOpener> opener, platform::WindowControl& windows,
                              const EmbeddedAssets& assets, auth::GoogleSignInOptions options = {});

}  // namespace quillora::app
