// Minisign signatures made by the minisign tool at test time.
#include "signing.h"
#include "support/test_support.h"
#include "update/signature.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quillora::update {
namespace {

using test::base64;
using test::unbase64;

// The trusted comment a release must carry: name, version and platform.
const std::string comment = "quillora 0.2.5 linux-x86_64";
// Binary bytes with a NUL in the middle; the length argument keeps the bytes after it.
const std::string package = std::string("\x7f" "ELF new program bytes\0\xff", 26);

// Splits on '\n' only: a final line without a line feed is kept, a trailing line feed adds no
// empty entry, and empty text gives no lines, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto at = text.find('\n', start);
        out.push_back(text.substr(start, at - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return out;
}

// Ends every line with '\n', so join(lines(t)) gives back any t that ends in a line feed.
std::string join(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}

// Edits one decoded line of a signature text and encodes it again.
std::string edit_line(const std::string& signature, std::size_t line,
                      const std::function<void(std::string&)>& edit) {
    // at() throws std::out_of_range when the signature has fewer than line + 1 lines.
    auto ls = lines(unbase64(signature));
    edit(ls.at(line));
    return base64(join(ls));
}

// Edits the bytes inside a base64 line.
std::function<void(std::string&)> edit_bytes(const std::function<void(std::string&)>& edit) {
    // Captures edit by value so the returned function outlives the caller's argument; the line
    // must be valid base64, or unbase64 throws.
    return [edit](std::string& line) {
        std::string raw = unbase64(line);
        edit(raw);
        line = base64(raw);
    };
}

// Two key pairs are made once for the suite with the minisign tool and shared by every test; ours_
// is the trusted one, theirs_ a stranger.
class Signatures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>();
        ours_ = test::make_signing_key(dir_->path(), "ours");
        theirs_ = test::make_signing_key(dir_->path(), "theirs");
    }
    // Dropping the folder removes both key pairs' files.
    static void TearDownTestSuite() { dir_.reset(); }

    static inline std::unique_ptr<test::TempDir> dir_;
    static inline test::SigningKey ours_;
    static inline test::SigningKey theirs_;
};

TEST_F(Signatures, AcceptsPrehashedAndLegacySignatures) {
    // make_signing_key retries until the setting has this usual length.
    EXPECT_EQ(ours_.setting.size(), 152u);
    auto key = read_public_key(ours_.setting);
    EXPECT_NO_THROW(verify_signature(key, package, test::sign(ours_, package, comment), comment));
    EXPECT_NO_THROW(verify_signature(key, package, test::sign(ours_, package, comment, /*legacy=*/true), comment));
    // Empty data still signs and verifies.
    EXPECT_NO_THROW(verify_signature(key, "", test::sign(ours_, "", comment), comment));
}

TEST_F(Signatures, RefusesEveryForgeryWithItsReason) {
    auto key = read_public_key(ours_.setting);
    const std::string good = test::sign(ours_, package, comment);
    const std::string legacy = test::sign(ours_, package, comment, true);
    const std::string by_theirs = test::sign(theirs_, package, comment);
    std::string key_id = unbase64(lines(unbase64(ours_.setting)).at(1)).substr(2, 8);
    std::string flipped = package;
    // Flips the lowest bit of one byte, so the data differs from what was signed by a single bit.
    flipped[5] ^= 0x01;

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string expected_comment;
        const char* reason;
    };
    const Case cases[] = {
        {"flipped package byte", flipped, good, comment, "does not match its signature"},
        {"flipped package byte, legacy", flipped, legacy, comment, "does not match its signature"},
        {"another key", package, by_theirs, comment, "signed with another key"},
        {"another key claiming our key id", package,
         edit_line(by_theirs, 1, edit_bytes([&](std::string& raw) { raw.replace(2, 8, key_id); })), comment,
         "does not match its signature"},
        {"key id mismatch", package, edit_line(good, 1, edit_bytes([](std::string& raw) { raw[4] ^= 0x40; })),
         comment, "signed with another key"},
        {"unknown algorithm", package, edit_line(good, 1, edit_bytes([](std::string& raw) { raw[0] = 'X'; })),
         comment, "unknown signature algorithm"},
        {"prehashed marked legacy", package, edit_line(good, 1, edit_bytes([](std::string& raw) { raw.replace(0, 2, "Ed"); })),
         comment, "does not match its signature"},
        {"broken global signature", package,
         edit_line(good, 3, edit_bytes([](std::string& raw) { raw[10] ^= 0x01; })), comment,
         "trusted comment does not match its signature"},
        {"trusted comment edited", package,
         edit_line(good, 2, [](std::string& l) { l = "trusted comment: quillora 9.9.9 linux-x86_64"; }),
         "quillora 9.9.9 linux-x86_64", "trusted comment does not match its signature"},
        {"signed for another version", package, test::sign(ours_, package, "quillora 0.2.4 linux-x86_64"),
         comment, "another release"},
        {"signed for another platform", package, test::sign(ours_, package, "quillora 0.2.5 linux-aarch64"),
         comment, "another release"},
        {"default trusted comment", package, test::sign(ours_, package, "timestamp:1700000000\tfile:q"), comment,
         "another release"},
        {"not base64", package, "not base64!", comment, "not base64"},
        {"three lines", package, base64("untrusted comment: x\nAAAA\ntrusted comment: y\n"), comment,
         "four-line"},
    };
    // Another exception type escapes the loop and fails the test, and returning normally is
    // reported as accepted.
    for (const auto& c : cases) {
        try {
            verify_signature(key, c.data, c.signature, c.expected_comment);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const SignatureError& e) {
            // The reason needs only to appear somewhere within the message.
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST_F(Signatures, ReadsOnlyATwoLineEd25519KeyText) {
    auto text = unbase64(ours_.setting);
    auto ls = lines(text);
    // Carriage-return line ends and a missing final line feed are both accepted.
    EXPECT_NO_THROW(read_public_key(base64(ls[0] + "\r\n" + ls[1])));  // no final line feed, CR line ends
    // Refused: text that is not base64, the key line alone, an extra third line, a key line cut to
    // 20 characters, a key line whose algorithm bytes are replaced with "Xx", and the empty
    // setting.
    for (const std::string& bad : {std::string("not base64"), base64(ls[1] + "\n"), base64(text + "extra\n"),
                                   base64(ls[0] + "\n" + ls[1].substr(0, 20) + "\n"),
                                   base64(ls[0] + "\n" + base64("Xx" + unbase64(ls[1]).substr(2)) + "\n"), std::string()}) {
        EXPECT_THROW(read_public_key(bad), SignatureError) << bad;
    }
}

}  // namespace
}  // namespace quillora::update
