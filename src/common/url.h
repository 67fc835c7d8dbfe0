#pragma once
// Web addresses as browsers read them (the WHATWG URL standard): an address
// built to be sent to a browser reads the same in it, and a request target
// that comes back reads as the browser meant it.
//
// Only absolute addresses with a special scheme (http, https, ws, wss, ftp)
// are parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::common {

// A parsed address. Every part is held in its serialized, percent-encoded
// form.
struct WebUrl {
    std::string scheme;    // lower case, without ":"
    std::string username;
    std::string password;
    std::string host;      // a lower-case ASCII domain, a dotted IPv4 address or "[IPv6]"
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default
    std::vector<std::string> path;      // segments, dot segments already resolved
    std::optional<std::string> query;   // without "?"
    std::optional<std::string> fragment;  // without "#"

    // "/a/b": the segments joined, each after a "/".
    std::string path_text() const;
    // The whole address.
    std::string href() const;
};

// Parses `input` by the standard's basic URL parser. Answers the parser's
// message ("invalid port number", ...) instead when it does not parse.
struct UrlParse {
    std::optional<WebUrl> url;
    std::string error;
};
UrlParse parse_web_url(std::string_view input);

// application/x-www-form-urlencoded, the standard's byte serializer: A-Z, a-z,
// 0-9, "*", "-", "." and "_" stay, a space becomes "+", every other byte
// becomes "%XX" with upper-case digits.
std::string form_urlencode(std::string_view bytes);
// Name-value pairs joined as "n=v&n=v", each side encoded as above.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// The pairs of a form-urlencoded text: split at "&", empty pieces skipped,
// each piece split at its first "=", "+" read as a space, "%XX" as a byte, and
// the bytes read as UTF-8 with invalid sequences replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query);

// The value of the first query pair named exactly `name` (after decoding), or
// nothing; also nothing when the address has no query.
std::optional<std::string> query_param(const WebUrl& url, std::string_view name);

}  // namespace quillora::common
