#pragma once
// Minisign keys and signatures made at test time with the minisign tool.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::test {

struct SigningKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string setting;  // base64 of the public key text, as the build carries it
};

// A fresh key pair without a password in `dir`, files named after `name`.
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

// The base64 of the signature text that `minisign -S` writes for `data`
// (prehashed, or the legacy form with `legacy`).
std::string sign(const SigningKey& key, std::string_view data, const std::string& trusted_comment,
                 bool legacy = false);

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// Runs a program (no shell) and answers its exit status; stdin is /dev/null.
int run_program(const std::vector<std::string>& argv);

}  // namespace quillora::test
