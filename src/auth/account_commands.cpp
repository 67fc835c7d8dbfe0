/*
 * Carries out the e-mail and password account commands on top of auth_request and finish_sign_in.
 * Each command first normalises its input with validate_email, require_code and
 * check_password_rule. It then posts one or two JSON bodies to the backend's auth paths, and when
 * a reply carries tokens it hands that reply to finish_sign_in to build and store the session.
 * Local checks fail through refuse before any request is made. Backend failures pass through
 * unchanged, except in sign_in, which turns an unconfirmed-address refusal into a request for a
 * code.
 */
#include "auth/account_commands.h"

#include "auth/backend.h"
#include "common/error.h"
#include "common/unicode.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>

namespace quillora::auth {

using common::JsonValue;

namespace {

[[noreturn]] void refuse(std::string_view sentence) { throw std::runtime_error(std::string(sentence)); }

// Looks at every code point; once one is white space, found stays true.
bool has_white_space(std::string_view text) {
    bool found = false;
    common::for_each_code_point(
        text, [&](std::size_t, std::size_t, std::int32_t c) { found = found || common::is_white_space(c); });
    return found;
}

JsonValue text(std::string_view s) { return JsonValue::make_string(std::string(s)); }

JsonValue object(std::vector<JsonValue::Member> members) { return JsonValue::make_object(std::move(members)); }

// Sends no bearer token; only reset_password calls auth_request with one.
JsonValue post(const Accounts& accounts, common::HttpClient& http, std::string_view path, const JsonValue& body) {
    return auth_request(http, accounts.backend, "POST", path, body, std::nullopt);
}

}  // namespace

std::string validate_email(std::string_view raw) {
    const std::string email = common::unicode_lowercase(common::trim_unicode(raw));
    const auto at = email.find('@');
    if (at == std::string::npos || at == 0) refuse(invalid_email_text);
    const std::string_view domain = std::string_view(email).substr(at + 1);
    // For "a@" the domain is empty: find fails first, so front() is never called on an empty view.
    if (domain.find('.') == std::string_view::npos || domain.front() == '.') refuse(invalid_email_text);
    if (email.back() == '.') refuse(invalid_email_text);
    if (has_white_space(email)) refuse(invalid_email_text);
    return email;
}

// Example: "123-456" keeps "123456" and passes, while "12 34" keeps four digits and is refused. A
// non-ASCII digit is still appended, but it clears the flag.
std::string require_code(std::string_view raw) {
    std::string digits;
    bool only_ascii_digits = true;
    common::for_each_code_point(raw, [&](std::size_t begin, std::size_t end, std::int32_t c) {
        if (c == '-' || common::is_white_space(c)) return;
        if (c < '0' || c > '9') only_ascii_digits = false;
        digits.append(raw.substr(begin, end - begin));
    });
    // With only ASCII digits left, bytes and characters count the same.
    if (!only_ascii_digits || digits.size() < 6 || digits.size() > 10) refuse(invalid_code_text);
    return digits;
}

// Counts code points, not bytes, so eight two-byte characters pass.
void check_password_rule(std::string_view password) {
    if (common::code_point_count(password) < min_password_chars) {
        refuse("Use at least " + std::to_string(min_password_chars) + " characters for your password.");
    }
}

void send_signup_code(const Accounts& accounts, common::HttpClient& http, std::string_view email) {
    const std::string address = validate_email(email);
    // The reply is not read; only a thrown error reports failure.
    post(accounts, http, "resend", object({{"email", text(address)}, {"type", text("signup")}}));
}

CodeStatus sign_up(Accounts& accounts, common::HttpClient& http, std::string_view email, std::string_view password,
                   std::string_view name) {
    // The address is checked before the password, so an invalid address is the error shown when
    // both are wrong.
    const std::string address = validate_email(email);
    check_password_rule(password);
    // The name is trimmed but the password goes exactly as given.
    const JsonValue body = object({
        {"data", object({{"full_name", text(common::trim_unicode(name))}})},
        {"email", text(address)},
        {"password", text(password)},
    });
    const JsonValue reply = post(accounts, http, "signup", body);
    // A backend that needs no confirmation answers with the tokens at once;
    // one that does answers the new user alone.
    if (last_member(reply, "access_token") != nullptr) {
        return {finish_sign_in(accounts, http, reply), false};
    }
    // No session is stored; the answer is the status as it already stands, with needs_code set.
    return {accounts.auth_status_snapshot(), true};
}

CodeStatus sign_in(Accounts& accounts, common::HttpClient& http, std::string_view email, std::string_view password) {
    const std::string address = validate_email(email);
    // Sign-in checks only that a password was typed, not the length rule.
    if (password.empty()) refuse(empty_password_text);
    JsonValue reply;
    try {
        reply = post(accounts, http, "token?grant_type=password",
                     object({{"email", text(address)}, {"password", text(password)}}));
    } catch (const common::AuthError& e) {
        // Any other backend refusal, and every other exception, propagates to the caller.
        if (e.code() != "email_not_confirmed") throw;
        // The page asks for the code next, so a failure to send a fresh one
        // (a rate limit, say) leaves an earlier code to use.
        try {
            send_signup_code(accounts, http, address);
        } catch (const std::exception&) {
            // An earlier code still works; the answer is the same without a new one.
        }
        return {accounts.auth_status_snapshot(), true};
    }
    return {finish_sign_in(accounts, http, reply), false};
}

AuthStatus confirm_email(Accounts& accounts, common::HttpClient& http, std::string_view email,
                         std::string_view code) {
    const std::string address = validate_email(email);
    const std::string digits = require_code(code);
    // The same verify path as reset_password, told apart only by type "signup".
    const JsonValue reply =
        post(accounts, http, "verify", object({{"email", text(address)}, {"token", text(digits)}, {"type", text("signup")}}));
    return finish_sign_in(accounts, http, reply);
}

void resend_code(const Accounts& accounts, common::HttpClient& http, std::string_view email) {
    send_signup_code(accounts, http, email);
}

// Only the address is validated; the reply is ignored.
void forgot_password(const Accounts& accounts, common::HttpClient& http, std::string_view email) {
    const std::string address = validate_email(email);
    post(accounts, http, "recover", object({{"email", text(address)}}));
}

AuthStatus reset_password(Accounts& accounts, common::HttpClient& http, std::string_view email,
                          std::string_view code, std::string_view password) {
    // Here the password rule runs before the address check, the reverse of sign_up.
    check_password_rule(password);
    const std::string address = validate_email(email);
    const std::string digits = require_code(code);
    const JsonValue verified = post(accounts, http, "verify",
                                    object({{"email", text(address)}, {"token", text(digits)}, {"type", text("recovery")}}));
    // Without a token the request still goes out with an empty one, and the
    // backend's refusal is the answer.
    const JsonValue* token = last_member(verified, "access_token");
    const std::string bearer = token != nullptr && token->is_string() ? token->as_string() : std::string();
    // If this request throws, finish_sign_in below is never reached, so no session is stored.
    auth_request(http, accounts.backend, "PUT", "user", object({{"password", text(password)}}), bearer);
    // Signs in with the verify reply's tokens, not with anything the password change returned.
    return finish_sign_in(accounts, http, verified);
}

}  // namespace quillora::auth
