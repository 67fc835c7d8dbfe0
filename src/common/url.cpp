/*
 * Parses absolute web URLs for the schemes that have a default port into a WebUrl in one forward
 * pass. It strips and cleans the input, then reads the scheme, the authority (user info, host,
 * port), the path with its dot segments resolved, then the query and the fragment,
 * percent-encoding each part with its own set. Hosts are percent-decoded, mapped to ASCII through
 * ICU's IDNA, checked for forbidden bytes, and normalized as IPv4 or IPv6. Failures travel as
 * ParseFailure exceptions inside the file, and parse_web_url turns them into a message. The
 * form-encoding helpers build and read name=value pairs, and query_param uses them on a parsed
 * query.
 */
#include "common/url.h"

#include "common/unicode.h"

#include <unicode/uidna.h>

#include <arpa/inet.h>

#include <array>
#include <cstdio>

namespace quillora::common {
namespace {

// Carries a failure message from any depth of the parse up to parse_web_url, the only place it is
// caught.
struct ParseFailure {
    std::string message;
};

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(unsigned char c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// ASCII-only lower-casing, e.g. 'A' (65) becomes 'a' (97); every other byte, UTF-8 bytes included,
// passes through unchanged.
char lower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }
// Called only after is_ascii_hex has accepted c, so the letter branch sees a-f or A-F; 'B' gives
// 11.
int hex_value(unsigned char c) {
    if (is_ascii_digit(c)) return c - '0';
    return lower(c) - 'a' + 10;
}

// The standard's percent-encode sets. Every byte of a non-ASCII code point is
// above 0x7E, so working on UTF-8 bytes gives the same result as working on
// code points.
enum class EncodeSet { fragment, special_query, path, userinfo };

// Bytes 0x00..0x1F and 0x7F and above are encoded in every set, and each set adds its own
// printable characters. The userinfo set extends the path set, so '@' and '|' are encoded in user
// info but kept in a path.
bool in_set(unsigned char c, EncodeSet set) {
    if (c <= 0x1F || c > 0x7E) return true;  // the C0 control set
    switch (set) {
    case EncodeSet::fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::special_query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
    case EncodeSet::userinfo: {
        const bool path = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
                          c == '`' || c == '{' || c == '}';
        if (set == EncodeSet::path) return path;
        return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
               c == '|';
    }
    }
    // Reached only for a value outside the four sets, and then every byte is encoded.
    return true;
}

// Each byte is appended as it is or as %XX with upper-case hex digits, e.g. a space (0x20) becomes
// %20 and the byte 0xC3 becomes %C3.
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if (in_set(c, set)) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Each '%' followed by two hex digits becomes that byte, and any other '%' stays as written, e.g.
// "a%2Fb" gives "a/b" and "100%" stays "100%".
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && is_ascii_hex(static_cast<unsigned char>(text[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Used twice: a scheme with no default port is refused, and a port equal to the default is not
// stored.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// ---- hosts ----

// One part of a dotted IPv4 address: decimal, octal with a leading "0", or
// hexadecimal with "0x". nullopt when it is not a number at all.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // A lone "0" stays decimal because both prefixes need two bytes. "0x" alone leaves an empty
    // part that reads as 0, and "08" fails because 8 is not an octal digit.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (unsigned char c : part) {
        int digit;
        if (radix == 16 && is_ascii_hex(c))
            digit = hex_value(c);
        else if (is_ascii_digit(c) && c - '0' < radix)
            digit = c - '0';
        else
            return std::nullopt;
        value = value * radix + digit;
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // stays "too big" without overflowing
    }
    return value;
}

// Always yields at least one part: "a.b." gives "a", "b" and an empty last part, and "" gives one
// empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether the host must be read as IPv4. One trailing dot is ignored and the last label
// decides: "example.1" and "a.0x1f" do, "example.com" does not, and a lone "." does not.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (unsigned char c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    return ipv4_number(last).has_value();
}

// Up to four parts. All but the last must fit in one byte, and the last fills the remaining bytes,
// e.g. "1.65536" puts 1 in the top byte and 65536 in the low three bytes, giving 1.1.0.0.
std::string parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) throw ParseFailure{"invalid IPv4 address"};
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) throw ParseFailure{"invalid IPv4 address"};
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) throw ParseFailure{"invalid IPv4 address"};
    // limit is 2^(8*(5-n)): 2^32 for one part, 2^8 for four. The saturated value 0x100000000 fails
    // here in every case.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) throw ParseFailure{"invalid IPv4 address"};
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24), unsigned((address >> 16) & 255),
                  unsigned((address >> 8) & 255), unsigned(address & 255));
    return text;
}

// inet_pton checks the text and gives the 16 bytes; the output is then rebuilt in compressed
// lower-case hex, so different spellings of one address give the same text.
std::string parse_ipv6(std::string_view inside) {
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1)
        throw ParseFailure{"invalid IPv6 address"};
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
    // The first longest run of two or more zero pieces is written "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        // At the start the run needs "::" because no piece comes before it; elsewhere the previous
        // piece has already written one colon. A run that reaches the end gives 1:: or, when every
        // piece is zero, ::.
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", pieces[i]);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Checked on the ASCII result of the domain, so "a%2Fb" decodes to "a/b" and fails here.
bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Domain to ASCII: lower-casing for plain ASCII names, UTS #46 otherwise.
std::string domain_to_ascii(const std::string& domain) {
    // Plain means every byte is below 0x80 and no label starts with "xn--" in any case; such
    // labels go through ICU as well, so they are checked as encoded labels.
    bool plain = true;
    for (unsigned char c : domain) plain = plain && c < 0x80;
    if (plain) {
        for (auto label : split_dots(domain))
            if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                label[3] == '-')
                plain = false;
    }
    if (plain) {
        std::string out;
        for (unsigned char c : domain) out += lower(c);
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Non-transitional processing keeps characters such as ß instead of mapping them to other
    // letters, and the bidi and CONTEXTJ checks refuse mixed-direction labels and misplaced
    // joiners.
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) throw ParseFailure{"invalid international domain name"};
    // The first try allows four output bytes per input byte plus some slack. On overflow ICU
    // reports the length it needs, and the second call gets exactly that size.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        out.resize(static_cast<std::size_t>(length));
        length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                        static_cast<int32_t>(out.size()), &info, &status);
    }
    uidna_close(idna);
    // No DNS length checks and no hyphen checks in browsers' profile.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                             UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Any other error bit, such as a disallowed character or a failed bidi rule, refuses the name;
    // an empty result fails too.
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0)
        throw ParseFailure{"invalid international domain name"};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) throw ParseFailure{"invalid IPv6 address"};
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    const std::string domain = lossy_utf8(percent_decode(input));
    const std::string ascii = domain_to_ascii(domain);
    for (unsigned char c : ascii)
        if (is_forbidden_domain_byte(c)) throw ParseFailure{"invalid domain character"};
    if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// ---- paths ----

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Accepts ".." with either dot written as %2e or %2E, in any mix: ".%2e", "%2E." and "%2e%2e".
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    auto dot = [&](std::string_view t) { return t == "." || t == "%2e" || t == "%2E"; };
    if (s.size() == 4) return dot(s.substr(0, 1)) ? dot(s.substr(1)) : dot(s.substr(0, 3)) && s[3] == '.';
    if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
    return false;
}

// A backslash ends a segment just as '/' does, for these schemes.
bool ends_path_segment(char c) { return c == '/' || c == '\\' || c == '?' || c == '#'; }

WebUrl parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines
    // anywhere are removed.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // Tabs, newlines and carriage returns are removed everywhere, even inside the host, so
    // "exa\tmple.com" reads as example.com.
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    const std::string_view in = input;

    WebUrl url;
    std::size_t i = 0;
    // Only absolute URLs are accepted: input that does not start with a letter, or whose scheme is
    // not followed by ':', fails with the same message.
    if (in.empty() || !is_ascii_alpha(static_cast<unsigned char>(in[0])))
        throw ParseFailure{"relative URL without a base"};
    while (i < in.size() && (is_ascii_alpha(static_cast<unsigned char>(in[i])) ||
                             is_ascii_digit(static_cast<unsigned char>(in[i])) || in[i] == '+' || in[i] == '-' ||
                             in[i] == '.'))
        url.scheme += lower(static_cast<unsigned char>(in[i++]));
    if (i == in.size() || in[i] != ':') throw ParseFailure{"relative URL without a base"};
    ++i;
    // Only http, https, ws, wss and ftp pass, since only they have a default port.
    if (!default_port(url.scheme)) throw ParseFailure{"unsupported URL scheme"};

    // Slashes before the authority, forward or back, however many.
    while (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;

    // Authority: up to the first "/", "\", "?" or "#"; the last "@" ends the
    // user info.
    std::size_t end = i;
    while (end < in.size() && !ends_path_segment(in[end])) ++end;
    std::string_view authority = in.substr(i, end - i);
    i = end;
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) throw ParseFailure{"empty host"};
        const auto colon = userinfo.find(':');
        append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos)
            append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
    }
    // Host and port: a ":" outside brackets starts the port.
    std::size_t colon = std::string_view::npos;
    bool brackets = false;
    // Brackets hide the colons of an IPv6 address, so "[::1]:8080" splits at the colon after ']'.
    for (std::size_t k = 0; k < authority.size(); ++k) {
        if (authority[k] == '[') brackets = true;
        if (authority[k] == ']') brackets = false;
        if (authority[k] == ':' && !brackets) {
            colon = k;
            break;
        }
    }
    const auto host = authority.substr(0, colon);
    if (host.empty()) throw ParseFailure{"empty host"};
    url.host = parse_host(host);
    // An empty port after ':' is allowed and ignored. Digits are checked one at a time, so a long
    // number fails as soon as it passes 65535, and a port equal to the scheme's default, e.g. 80
    // for http, is dropped so that href leaves it out.
    if (colon != std::string_view::npos) {
        const auto port = authority.substr(colon + 1);
        std::uint32_t value = 0;
        for (unsigned char c : port) {
            if (!is_ascii_digit(c)) throw ParseFailure{"invalid port number"};
            value = value * 10 + (c - '0');
            if (value > 65535) throw ParseFailure{"invalid port number"};
        }
        if (!port.empty() && value != *default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
    }

    // Path: segments split at "/" or "\", dot segments resolved as they come.
    if (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
    std::string segment;
    while (true) {
        const bool at_end = i >= in.size();
        const char c = at_end ? '\0' : in[i];
        if (at_end || ends_path_segment(c)) {
            const bool slash = !at_end && (c == '/' || c == '\\');
            if (is_double_dot(segment)) {
                if (!url.path.empty()) url.path.pop_back();
                if (!slash) url.path.emplace_back();
            } else if (is_single_dot(segment)) {
                if (!slash) url.path.emplace_back();
            } else {
                url.path.push_back(segment);
            }
            segment.clear();
            if (!slash) break;
        } else {
            append_encoded(segment, std::string_view(&in[i], 1), EncodeSet::path);
        }
        ++i;
    }
    // The query ends at the first '#', and the fragment takes everything after it, later '#'
    // included. A bare "?" still sets an empty query, so href keeps the '?'.
    if (i < in.size() && in[i] == '?') {
        const auto hash = in.find('#', i + 1);
        url.query.emplace();
        append_encoded(*url.query, in.substr(i + 1, hash == std::string_view::npos ? hash : hash - i - 1),
                       EncodeSet::special_query);
        i = hash == std::string_view::npos ? in.size() : hash;
    }
    if (i < in.size() && in[i] == '#') {
        url.fragment.emplace();
        append_encoded(*url.fragment, in.substr(i + 1), EncodeSet::fragment);
    }
    return url;
}

}  // namespace

// Each segment is preceded by '/', so an empty path gives "" and a single empty segment gives "/".
std::string WebUrl::path_text() const {
    std::string out;
    for (const auto& segment : path) out += "/" + segment;
    return out;
}

// Rebuilds the URL text. User info appears only when a username or password is set, and the port
// only when one is stored, which parse does only for a port that is not the default.
std::string WebUrl::href() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

UrlParse parse_web_url(std::string_view input) {
    try {
        return {parse(input), {}};
    } catch (const ParseFailure& failure) {
        return {std::nullopt, failure.message};
    }
}

// Keeps ASCII letters, digits and '*', '-', '.', '_'; a space becomes '+' and every other byte
// becomes %XX, e.g. "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Names and values are encoded separately, so an '=' or '&' inside them cannot split a pair; pairs
// keep their given order.
std::string form_urlencode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_urlencode(name) + "=" + form_urlencode(value);
    }
    return out;
}

// Splits at every '&' and skips empty pieces. A piece without '=' gets an empty value, and '+'
// turns into a space before percent-decoding, so "%2B" still decodes to '+'. Bytes that are not
// UTF-8 after decoding are replaced.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view text) {
        std::string plus_as_space(text);
        for (auto& c : plus_as_space)
            if (c == '+') c = ' ';
        return lossy_utf8(percent_decode(plus_as_space));
    };
    std::size_t start = 0;
    // start can equal query.size(), which gives one last empty piece that is skipped; the loop
    // ends once start passes the end.
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const auto piece = query.substr(start, amp - start);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            pairs.emplace_back(decode(piece.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return pairs;
}

// The first pair whose decoded name matches wins. A query without that name gives nullopt, just as
// a URL with no query does.
std::optional<std::string> query_param(const WebUrl& url, std::string_view name) {
    if (!url.query) return std::nullopt;
    for (auto& [key, value] : form_urldecode(*url.query))
        if (key == name) return std::move(value);
    return std::nullopt;
}

}  // namespace quillora::common
