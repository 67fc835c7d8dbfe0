/*
 * Sends requests to the authentication API and turns its refusals into errors the user can read.
 * auth_request adds the key header through with_api_key, serializes the body with
 * sorted_compact_json and, on a status other than 2xx, passes the parsed reply to
 * auth_error_from_reply. That function reads the reply's code and text through last_member, so a
 * key given twice counts with its last value. percent_encode is separate: it lets an id go into a
 * URL.
 */
#include "auth/backend.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace quillora::auth {

using common::JsonValue;

common::HttpRequest with_api_key(common::HttpRequest request, const BackendConfig& backend) {
    request.header("apikey", backend.publishable_key);
    return request;
}

// Each byte outside A–Z, a–z, 0–9 and -._~ becomes % plus two upper-case hex digits. A space
// (0x20) gives "%20", and each byte of a multibyte UTF-8 character is encoded on its own.
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The unsigned cast means a byte from 0x80 up gives u >> 4 in 8..15, an index within
        // hex[], and not a negative value.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
            u == '_' || u == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0x0f]);
        }
    }
    return out;
}

namespace {

// Recurses through arrays and objects and sorts only the members of objects. Scalars go to the
// writer unchanged.
void write_sorted(common::JsonWriter& w, const JsonValue& v) {
    switch (v.kind()) {
        case JsonValue::Kind::object: {
            // Pointers are sorted, not the members themselves. The stable sort keeps repeated
            // names in their original order, so the last one in the input is still written last.
            std::vector<const JsonValue::Member*> members;
            for (const auto& m : v.members()) members.push_back(&m);
            // std::string compares by unsigned byte value through char_traits.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->first < b->first; });
            w.begin_object();
            for (const auto* m : members) {
                w.key(m->first);
                write_sorted(w, m->second);
            }
            w.end_object();
            break;
        }
        case JsonValue::Kind::array:
            w.begin_array();
            for (const auto& item : v.items()) write_sorted(w, item);
            w.end_array();
            break;
        default:
            w.value(v);
    }
}

// Used only for the weak_password message. It drops the trailing space when the server gave no
// text.
std::string trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::string string_member(const JsonValue& object, std::string_view key) {
    const JsonValue* v = last_member(object, key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Tells an empty string apart from an absent or non-string member, which string_member alone
// cannot do.
bool has_string_member(const JsonValue& object, std::string_view key) {
    const JsonValue* v = last_member(object, key);
    return v != nullptr && v->is_string();
}

// A text that starts with "Error sending" is replaced by the email sentence. Any other non-empty
// text from the server is shown as it is, and only an empty text falls back to the generic
// sentence.
std::string default_message(const std::string& text) {
    if (text.rfind("Error sending", 0) == 0) {
        return "Quillora couldn't send the email right now. Try again in a few minutes.";
    }
    if (!text.empty()) return text;
    return "Something went wrong. Try again.";
}

}  // namespace

std::string sorted_compact_json(const JsonValue& value) {
    common::JsonWriter w(false);
    write_sorted(w, value);
    return w.take();
}

// There is no early exit, so each later match overwrites the earlier one.
const JsonValue* last_member(const JsonValue& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const JsonValue* found = nullptr;
    for (const auto& [k, v] : object.members()) {
        if (k == key) found = &v;
    }
    return found;
}

common::AuthError auth_error_from_reply(const JsonValue& reply) {
    std::string code;
    std::string text;
    // A null, non-object or empty reply leaves both code and text empty, so the chain below ends
    // in the generic sentence.
    if (reply.is_object() && !reply.members().empty()) {
        // A string error_code wins over error even when it is empty.
        if (has_string_member(reply, "error_code")) {
            code = string_member(reply, "error_code");
        } else {
            code = string_member(reply, "error");
        }
        // The first of these keys that holds a string supplies the text, even an empty one.
        for (std::string_view key : {"msg", "error_description", "message"}) {
            if (has_string_member(reply, key)) {
                text = string_member(reply, key);
                break;
            }
        }
    }

    std::string message;
    if (code == "otp_expired") {
        message = "That code is wrong or has expired. Check the latest email, or send a new code.";
    } else if (code == "user_banned") {
        message = "This account has been blocked.";
    } else if (code == "email_exists" || code == "user_already_exists") {
        message = "An account with this email already exists. Sign in instead.";
    } else if (code == "invalid_credentials") {
        message = "Wrong email or password.";
    } else if (code == "invalid_grant" && text.find("credentials") != std::string::npos) {
        message = "Wrong email or password.";
    } else if (code == "email_not_confirmed") {
        message = "Confirm your email first: enter the code we sent you.";
    } else if (code == "weak_password") {
        message = trim("Choose a stronger password. " + text);
    } else if (code == "same_password") {
        message = "Your new password must be different from your old one.";
    } else if (code == "email_address_invalid") {
        message = "That email address doesn't look right.";
    } else if (code == "signup_disabled") {
        message = "New accounts can't be created right now.";
    } else if (code == "over_request_rate_limit") {
        message = "Too many attempts. Wait a minute, then try again.";
    } else if (code == "over_email_send_rate_limit") {
        message = "Too many emails sent. Wait a minute, then try again.";
    } else if (code == "email_address_not_authorized") {
        message =
            "Quillora can't email this address yet: email sending (SMTP) isn't set up in Supabase. See "
            "docs/13-accounts-and-sign-in.md.";
    } else {
        message = default_message(text);
    }
    return common::AuthError(std::move(code), message);
}

JsonValue auth_request(common::HttpClient& http, const BackendConfig& backend, std::string_view method,
                       std::string_view path, const JsonValue& body, const std::optional<std::string>& bearer) {
    common::HttpRequest request;
    request.method = std::string(method);
    request.url = backend.base_url + "/auth/v1/" + std::string(path);
    request = with_api_key(std::move(request), backend);
    // The body is always serialized, including for a null value.
    request.body = sorted_compact_json(body);
    request.header("Content-Type", "application/json");
    request.time_out(backend.auth_timeout);
    if (bearer) request.header("Authorization", "Bearer " + *bearer);

    common::HttpResponse response;
    try {
        // fetch throws for a failed exchange and for a body cut short alike.
        response = http.fetch(request);
    } catch (const common::TransportError&) {
        // The client's TransportError stays nested under the user-facing message, so a caller can
        // still reach the original error.
        std::throw_with_nested(common::TransportError(std::string(sign_in_server_unreachable)));
    }

    JsonValue value;
    // An empty body leaves the value null and is not parsed.
    if (!response.body.empty()) {
        try {
            value = common::parse_json(response.body);
        } catch (const common::JsonError&) {
            // A body that is not JSON also counts as null. For example, an HTML 500 page becomes
            // an AuthError with an empty code and "Something went wrong. Try again."
            value = JsonValue();
        }
    }
    if (response.success()) return value;
    throw auth_error_from_reply(value);
}

}  // namespace quillora::auth
