/*
 * Adapts the auth module's account operations to page commands. Each body reads its string
 * arguments, calls the matching auth function with the shared accounts and HTTP client, and turns
 * the result into JSON text. register_account_commands wraps all six in one lambda shape and
 * schedules them as runtime tasks.
 */
#include "app/commands/account_commands.h"

#include "app/commands/command_args.h"
#include "auth/account_commands.h"
#include "auth/session.h"

#include <utility>

namespace quillora::app {

using common::JsonValue;

std::string sign_up_command(auth::Accounts& accounts, common::HttpClient& http, const JsonValue& args) {
    // Arguments are read as email, then password, then name, so a bad email is the one reported
    // even when later keys are also wrong.
    const std::string email = arg_string(args, "sign_up", "email");
    const std::string password = arg_string(args, "sign_up", "password");
    const std::string name = arg_string(args, "sign_up", "name");
    const auth::CodeStatus answer = auth::sign_up(accounts, http, email, password, name);
    // Both the status and needs_code go into the answer, unlike confirm_email and reset_password,
    // which answer a status alone.
    return auth::auth_status_json(answer.status, answer.needs_code);
}

std::string sign_in_command(auth::Accounts& accounts, common::HttpClient& http, const JsonValue& args) {
    const std::string email = arg_string(args, "sign_in", "email");
    const std::string password = arg_string(args, "sign_in", "password");
    const auth::CodeStatus answer = auth::sign_in(accounts, http, email, password);
    return auth::auth_status_json(answer.status, answer.needs_code);
}

std::string confirm_email_command(auth::Accounts& accounts, common::HttpClient& http, const JsonValue& args) {
    const std::string email = arg_string(args, "confirm_email", "email");
    const std::string code = arg_string(args, "confirm_email", "code");
    return auth::auth_status_json(auth::confirm_email(accounts, http, email, code));
}

std::string resend_code_command(auth::Accounts& accounts, common::HttpClient& http, const JsonValue& args) {
    auth::resend_code(accounts, http, arg_string(args, "resend_code", "email"));
    // These two answer the JSON literal null: nothing from the auth call is passed on, and its
    // exceptions become the failure.
    return "null";
}

std::string forgot_password_command(auth::Accounts& accounts, common::HttpClient& http, const JsonValue& args) {
    auth::forgot_password(accounts, http, arg_string(args, "forgot_password", "email"));
    return "null";
}

std::string reset_password_command(auth::Accounts& accounts, common::HttpClient& http, const JsonValue& args) {
    const std::string email = arg_string(args, "reset_password", "email");
    const std::string code = arg_string(args, "reset_password", "code");
    const std::string password = arg_string(args, "reset_password", "password");
    return auth::auth_status_json(auth::reset_password(accounts, http, email, code, password));
}

void register_account_commands(CommandTable& table, common::Runtime& runtime, auth::Accounts& accounts,
                               std::shared_ptr<common::HttpClient> http) {
    using Body = std::string (*)(auth::Accounts&, common::HttpClient&, const JsonValue&);
    const std::pair<const char*, Body> commands[] = {
        {"sign_up", sign_up_command},
        {"sign_in", sign_in_command},
        {"confirm_email", confirm_email_command},
        {"resend_code", resend_code_command},
        {"forgot_password", forgot_password_command},
        {"reset_password", reset_password_command},
    };
    for (const auto& [name, body] : commands) {
        // accounts is captured by reference, so it must outlive every task, while http is copied,
        // so each task keeps the client alive. body is copied out of the binding because the array
        // is local and gone once registration returns.
        add_async(table, runtime, name, [&accounts, http, body = body](const JsonValue& args) {
            return body(accounts, *http, args);
        });
    }
}

}  // namespace quillora::app
