/*
 * Parses semantic version texts into Version values and orders them by semantic-version
 * precedence. parse_version splits off build metadata at the first '+' and then a pre-release at
 * the first '-', validating each part with the helpers below. compare_versions uses only the three
 * numbers and the pre-release identifiers.
 */
#include "update/version.h"

#include <charconv>

namespace quillora::update {
namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Empty parts are kept so callers can reject them: "1..2" gives "1", "" and "2", and an empty text
// gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// A numeric part: digits without a leading zero (0 alone is fine), in range.
bool read_number(std::string_view s, std::uint64_t& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    // from_chars reports a value past 64 bits, such as 18446744073709551616, as out of range, so
    // that number is refused.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Version parse_version(std::string_view text) {
    auto fail = [&]() -> VersionError { return VersionError("invalid version `" + std::string(text) + "`"); };
    std::string_view rest = text;
    std::string_view build, pre;
    // Build metadata is cut off first because it may contain '-': "1.0.0-rc.1+b-5" leaves build
    // "b-5" and rest "1.0.0-rc.1", whose pre-release is "rc.1".
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        for (auto id : split(build, '.'))
            if (!is_identifier(id)) throw fail();
    }
    // has_pre is set even for an empty pre-release, so "1.0.0-" reaches the identifier check and
    // fails there.
    bool has_pre = false;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    auto core = split(rest, '.');
    if (core.size() != 3) throw fail();
    Version v;
    if (!read_number(core[0], v.major) || !read_number(core[1], v.minor) || !read_number(core[2], v.patch))
        throw fail();
    if (has_pre) {
        for (auto id : split(pre, '.')) {
            if (!is_identifier(id)) throw fail();
            // A numeric identifier must not have a leading zero either.
            if (is_digits(id) && id.size() > 1 && id[0] == '0') throw fail();
            v.pre.emplace_back(id);
        }
    }
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // When either side has no pre-release, the release comes after the pre-release, because true
    // compares above false: 1.0.0 against 1.0.0-rc.1 is positive, and two releases are equal.
    if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = is_digits(x), yn = is_digits(y);
        int c;
        if (xn && yn) {
            // Numeric identifiers compare as numbers; the longer one is larger
            // (no leading zeros), so no overflow is possible.
            c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
        } else if (xn != yn) {
            c = xn ? -1 : 1;  // numeric identifiers come first
        } else {
            c = cmp(x.compare(y), 0);
        }
        if (c) return c;
    }
    // When all shared identifiers are equal, the longer list comes later: 1.0.0-alpha comes before
    // 1.0.0-alpha.1.
    return cmp(a.pre.size(), b.pre.size());
}

}  // namespace quillora::update
