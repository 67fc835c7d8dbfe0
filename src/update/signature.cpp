/*
 * Checks minisign public keys and signatures with libsodium. read_public_key decodes the base64
 * key text, splits it into lines, then decodes its key line into a key id and an Ed25519 key.
 * verify_signature unpacks a four-line signature text the same way and checks the key id. It then
 * verifies the data, either directly or through its BLAKE2b-512 hash, and verifies the global
 * signature over the signature bytes and trusted comment before comparing that comment with the
 * expected one. Both entry points first initialise libsodium through a once-only guard.
 */
#include "update/signature.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace quillora::update {
namespace {

// If sodium_init fails, the exception leaves std::call_once without marking it done, so the next
// call tries again.
void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw SignatureError("the signature library could not be initialised");
    });
}

// Strict standard base64 (padding required, nothing else in the text).
std::optional<std::string> decode_base64(std::string_view text) {
    // Every 4 characters decode to at most 3 bytes, plus slack: a 56-character key line gets 45
    // bytes for its 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // When an end pointer is supplied, libsodium stops at the first character it cannot decode
    // instead of failing, so any text left over is rejected here.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

// Lines of a text; a carriage return before a line feed is dropped and a
// final line feed ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Example: "a", CR, LF, "b", LF gives "a" and "b"; two line feeds in a row keep an empty line
    // between them; an empty text gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto at = text.find('\n');
        auto line = text.substr(0, at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return lines;
}

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

PublicKey read_public_key(std::string_view base64_text) {
    init_sodium();
    auto text = decode_base64(base64_text);
    if (!text) throw SignatureError("the public key is not base64");
    auto lines = lines_of(*text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        throw SignatureError("the public key is not a two-line key text");
    auto raw = decode_base64(lines[1]);
    // 42 bytes hold the two-byte algorithm "Ed", the 8-byte key id at offset 2 and the 32-byte key
    // at offset 10.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        throw SignatureError("the public key line is not an Ed25519 key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

void verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_base64,
                      std::string_view trusted_comment) {
    init_sodium();
    auto text = decode_base64(signature_base64);
    if (!text) throw SignatureError("the signature is not base64");
    auto lines = lines_of(*text);
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        throw SignatureError("the signature is not a four-line signature text");
    auto sig = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 bytes hold the two-byte algorithm, the 8-byte key id and the 64-byte signature; the
    // global line must be a bare 64-byte signature.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        throw SignatureError("the signature lines are malformed");

    std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") throw SignatureError("unknown signature algorithm");
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        throw SignatureError("the package was signed with another key");
    std::string_view signature = std::string_view(*sig).substr(10, crypto_sign_BYTES);

    int bad;
    if (algorithm == "ED") {
        // crypto_generichash with its 64-byte maximum output and no key is BLAKE2b-512, the hash
        // the "ED" form signs.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes(data), data.size(), nullptr, 0);
        bad = crypto_sign_verify_detached(bytes(signature), hash, sizeof hash, key.key.data());
    } else {
        bad = crypto_sign_verify_detached(bytes(signature), bytes(data), data.size(), key.key.data());
    }
    if (bad) throw SignatureError("the package does not match its signature");

    std::string_view comment = lines[2].substr(trusted_prefix.size());
    std::string signed_part;
    signed_part.reserve(signature.size() + comment.size());
    signed_part.append(signature).append(comment);
    // The global signature covers the 64 signature bytes followed by the comment text, so the
    // comment can be relied on only after this check; that is why comparing it with the expected
    // text comes last.
    if (crypto_sign_verify_detached(bytes(*global), bytes(signed_part), signed_part.size(), key.key.data()))
        throw SignatureError("the trusted comment does not match its signature");
    if (comment != trusted_comment)
        throw SignatureError("the signature is for another release (trusted comment \"" + std::string(comment) +
                             "\")");
}

}  // namespace quillora::update
