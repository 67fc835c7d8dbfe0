#pragma once
// Minisign signatures, checked with libsodium.
//
// A public key text has two lines: "untrusted comment: ..." and the base64 of
// "Ed" + an 8-byte key id + the 32-byte Ed25519 key. A signature text has four:
// an untrusted comment, the base64 of the algorithm ("Ed" signs the data
// itself, "ED" its BLAKE2b-512 hash) + the key id + the 64-byte signature, a
// "trusted comment: " line, and the base64 of the global signature over the
// signature bytes followed by the trusted comment.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillora::update {

class SignatureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Reads a public key from the base64 of its two-line text (the form the build
// carries it in). Throws SignatureError when it is not one.
PublicKey read_public_key(std::string_view base64_text);

// Checks that `signature_base64` (the base64 of a whole signature text) is a
// signature of `data` by `key` whose trusted comment is exactly
// `trusted_comment`. Throws SignatureError naming what does not hold.
void verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_base64,
                      std::string_view trusted_comment);

}  // namespace quillora::update
