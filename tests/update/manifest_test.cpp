// Versions, the release manifest and the address rule of the updater's client.
#include "common/json.h"
#include "update/fetch.h"
#include "update/updater.h"
#include "update/version.h"

#include <gtest/gtest.h>

namespace quillora::update {
namespace {

// Each pair is compared both ways, so swapping the arguments must flip the sign. Only the sign of
// the result is checked, not its size.
TEST(Version, OrdersBySemanticPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        int order;  // sign of compare(a, b)
    };
    const Case cases[] = {
        {"0.2.5", "0.2.4", 1},
        {"0.2.4", "0.2.4", 0},
        {"0.10.0", "0.9.9", 1},  // numbers, not text
        {"1.0.0", "0.99.99", 1},
        {"0.2.4+build.7", "0.2.4", 0},  // build metadata takes no part
        {"0.2.5-beta.1", "0.2.4", 1},
        {"0.2.4-beta", "0.2.4", -1},  // a pre-release comes before its release
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric before alphanumeric
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},      // numeric identifiers as numbers
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
    };
    // The last row shows that the largest 64-bit value still parses as a major number.
    for (const auto& c : cases) {
        int got = compare_versions(parse_version(c.a), parse_version(c.b));
        // (got > 0) - (got < 0) folds any int into -1, 0 or 1.
        EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
        int back = compare_versions(parse_version(c.b), parse_version(c.a));
        EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.b << " vs " << c.a;
    }
}

// Refused texts include too few or too many parts, a v prefix, leading zeros in numbers or in
// numeric pre-release parts, empty identifiers, an underscore in build metadata, a leading space,
// and a major number past the 64-bit maximum. Each must throw VersionError quoting the text.
TEST(Version, RefusesTextsThatAreNotSemanticVersions) {
    for (const char* text : {"", "0.2", "0.2.4.1", "v0.2.5", "01.2.3", "0.02.3", "0.2.x", "0.2.5-", "0.2.5-01",
                             "0.2.5-a..b", "0.2.5+", "0.2.5+a_b", " 0.2.5", "18446744073709551616.0.0"}) {
        try {
            parse_version(text);
            ADD_FAILURE() << "accepted \"" << text << "\"";
        } catch (const VersionError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("invalid version `") + text + "`");
        }
    }
}

// read_manifest returns a release only when its version is strictly newer and the platforms map
// has an entry for the given platform. The malformed linux-other entry, with url 1, does not stop
// the read.
TEST(Manifest, FindsOnlyAStrictlyNewerReleaseForThisPlatform) {
    const auto current = parse_version("0.2.4");
    auto manifest = [](const std::string& version, const std::string& platform) {
        return R"({"version":")" + version + R"(","notes":"Faster.","platforms":{")" + platform +
               R"(":{"url":"https://example.test/q","signature":"c2ln"},"linux-other":{"url":1}}})";
    };
    auto found = read_manifest(manifest("0.2.5", "linux-x86_64"), current, "linux-x86_64");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "0.2.5");
    EXPECT_EQ(found->notes, "Faster.");
    EXPECT_EQ(found->url, "https://example.test/q");
    EXPECT_EQ(found->signature, "c2ln");
    EXPECT_EQ(found->platform, "linux-x86_64");

    EXPECT_FALSE(read_manifest(manifest("0.2.4", "linux-x86_64"), current, "linux-x86_64"));  // equal
    EXPECT_FALSE(read_manifest(manifest("0.2.3", "linux-x86_64"), current, "linux-x86_64"));  // older
    // Build metadata takes no part in precedence, so this equals the current version and is not
    // offered.
    EXPECT_FALSE(read_manifest(manifest("0.2.4+rebuild", "linux-x86_64"), current, "linux-x86_64"));
    // A newer version with no entry for this platform is not offered.
    EXPECT_FALSE(read_manifest(manifest("0.9.0", "linux-aarch64"), current, "linux-x86_64"));  // no entry

    // Notes are optional and may be null.
    auto plain = read_manifest(
        R"({"version":"0.3.0","notes":null,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", current,
        "linux-x86_64");
    ASSERT_TRUE(plain);
    // A null notes field reads as absent.
    EXPECT_FALSE(plain->notes);
}

// Each manifest must throw, and its text must contain the listed reason. The trailing-text row has
// an empty reason, so it only requires a throw, because find of an empty string always matches.
TEST(Manifest, UnreadableManifestsFailWithTheReason) {
    const auto current = parse_version("0.2.4");
    const std::pair<const char*, const char*> cases[] = {
        {R"({"notes":"x","platforms":{}})", "missing field `version`"},
        {R"({"version":"0.2.5","version":"0.2.6","platforms":{}})", "duplicate field `version`"},
        {R"({"version":"0.2.5"})", "missing field `platforms`"},
        {R"({"version":"0.3","platforms":{}})", "invalid version `0.3`"},
        {R"({"version":"v0.2.5","platforms":{}})", "invalid version `v0.2.5`"},
        {R"({"version":"0.2.5","platforms":[]})", "expected a map"},
        {R"({"version":"0.2.5","platforms":{"linux-x86_64":{"url":"u"}}})", "missing field `signature`"},
        {R"({"version":"0.2.5","platforms":{"linux-x86_64":{"url":"u","signature":5}}})", "invalid type"},
        {R"({"version":"0.2.5","platforms":{"linux-x86_64":{"url":"a","signature":"s"},)"
         R"("linux-x86_64":{"url":"b","signature":"s"}}})",
         "duplicate field `linux-x86_64`"},
        {R"({"version":"0.2.5","platforms":{}} trailing)", ""},
    };
    for (const auto& [text, reason] : cases) {
        try {
            read_manifest(text, current, "linux-x86_64");
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << text << " -> " << e.what();
        }
    }
}

TEST(AddressRule, HttpsOnlyUnlessLoopbackHttpIsAllowedForTests) {
    struct Case {
        const char* url;
        bool production;
        bool tests;
    };
    const Case cases[] = {
        {"https://updates.example.test/updates/latest.json", true, true},
        {"http://updates.example.test/updates/latest.json", false, false},
        {"http://127.0.0.1:8080/latest.json", false, true},
        {"http://localhost:8080/latest.json", false, true},
        {"http://[::1]:8080/latest.json", false, true},
        {"http://127.0.0.1.example.test/latest.json", false, false},
        {"http://10.0.0.1/latest.json", false, false},
        {"ftp://127.0.0.1/latest.json", false, false},
        {"file:///etc/passwd", false, false},
        {"not an address", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(address_allowed(c.url, false), c.production) << c.url;
        EXPECT_EQ(address_allowed(c.url, true), c.tests) << c.url;
    }
}

}  // namespace
}  // namespace quillora::update
