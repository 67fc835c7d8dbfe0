#pragma once
// The e-mail and password account commands as the pages call them: sign_up,
// sign_in, confirm_email, resend_code, forgot_password and reset_password.
//
// Start-up registers them all with:
//
//   void register_account_commands(CommandTable& table, common::Runtime& runtime, auth::Accounts& accounts,
//                                  std::shared_ptr<common::HttpClient> http);
//
// Each runs as a task on the runtime. Its arguments are all required strings,
// read in the order the page names them before anything else happens; a
// failure answers the error's own sentence, never its causes.

#include "app/commands/dispatcher.h"
#include "auth/accounts.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/runtime.h"

#include <memory>
#include <string>

namespace quillora::app {

// The command bodies: arguments in, JSON text out, exceptions for failures.
std::string sign_up_command(auth::Accounts& accounts, common::HttpClient& http, const common::JsonValue& args);
std::string sign_in_command(auth::Accounts& accounts, common::HttpClient& http, const common::JsonValue& args);
std::string confirm_email_command(auth::Accounts& accounts, common::HttpClient& http, const common::JsonValue& args);
std::string resend_code_command(auth::Accounts& accounts, common::HttpClient& http, const common::JsonValue& args);
std::string forgot_password_command(auth::Accounts& accounts, common::HttpClient& http,
                                    const common::JsonValue& args);
std::string reset_password_command(auth::Accounts& accounts, common::HttpClient& http,
                                   const common::JsonValue& args);

// Registers the six commands as asynchronous commands. `runtime` and
// `accounts` must outlive the table; `http` is the one shared client.
void register_account_commands(CommandTable& table, common::Runtime& runtime, auth::Accounts& accounts,
                               std::shared_ptr<common::HttpClient> http);

}  // namespace quillora::app
