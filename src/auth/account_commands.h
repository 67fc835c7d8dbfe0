#pragma once
// The account commands of the e-mail and password flows: sign-up, password
// sign-in, confirming the address with an e-mailed code, asking for another
// code, and resetting a forgotten password. Beside them stand the input checks
// they share.
//
// Every command checks its input locally, in a fixed order, before anything is
// sent; the first failing step ends it. Addresses are sent trimmed and
// lower-cased, codes as their digits, passwords exactly as typed.
//
// Failures are exceptions whose own message is the sentence for the user: the
// local checks throw std::runtime_error, the backend's refusals
// common::AuthError, and an unreachable backend common::TransportError (its
// cause nested underneath, never part of the sentence). Nothing here logs.
//
// Every command blocks its thread while it talks to the backend; run them as
// tasks on the runtime's worker threads.

#include "auth/accounts.h"
#include "common/http_client.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quillora::auth {

inline constexpr std::string_view invalid_email_text = "Enter a valid email address.";
inline constexpr std::string_view invalid_code_text = "Enter the code from the email.";
inline constexpr std::string_view empty_password_text = "Enter your password.";
inline constexpr std::size_t min_password_chars = 8;

// The address trimmed of Unicode white space and lower-cased by Unicode rules.
// Refused when it has no "@" or starts with one, when the part after the first
// "@" has no "." or starts with one, when it ends with ".", or when white space
// is left inside it. A further "@" in the domain part is let through.
std::string validate_email(std::string_view text);

// The code's digits, once every Unicode white space character and every
// hyphen-minus is dropped (no other dash). Refused unless 6 to 10 ASCII digits
// remain.
std::string require_code(std::string_view text);

// Refuses a password of fewer than 8 characters, counted as Unicode scalar
// values, with "Use at least 8 characters for your password.".
void check_password_rule(std::string_view password);

// Asks the backend to e-mail a new sign-up code to the address.
void send_signup_code(const Accounts& accounts, common::HttpClient& http, std::string_view email);

// An answer of sign_up and sign_in: who is signed in, and whether the account
// must first confirm its address with a code.
struct CodeStatus {
    AuthStatus status;
    bool needs_code = false;
};

// Creates the account. A reply that carries `access_token` signs in at once;
// any other reply means the address must be confirmed first, and nothing is
// stored.
CodeStatus sign_up(Accounts& accounts, common::HttpClient& http, std::string_view email, std::string_view password,
                   std::string_view name);

// Signs in with the password. An account whose address is not confirmed yet
// gets a new code (whether that request works is not reported) and the answer
// asks for it.
CodeStatus sign_in(Accounts& accounts, common::HttpClient& http, std::string_view email, std::string_view password);

// Confirms a new account's address with the e-mailed code and signs in.
AuthStatus confirm_email(Accounts& accounts, common::HttpClient& http, std::string_view email,
                         std::string_view code);

// The `resend_code` command: a new sign-up code.
void resend_code(const Accounts& accounts, common::HttpClient& http, std::string_view email);

// Asks the backend to e-mail a password-reset code.
void forgot_password(const Accounts& accounts, common::HttpClient& http, std::string_view email);

// Checks the reset code, sets the new password with the token the check
// answered, then signs in with that answer. Nothing is stored when setting the
// password fails.
AuthStatus reset_password(Accounts& accounts, common::HttpClient& http, std::string_view email,
                          std::string_view code, std::string_view password);

}  // namespace quillora::auth
