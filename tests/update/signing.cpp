/*
 * Makes real minisign keys and signatures for tests by running the minisign tool through
 * run_program and reading back the files it writes, then hands them out as base64 text in the same
 * form as the build's key setting. base64 and unbase64 use the standard alphabet with '=' padding;
 * they serve both for these texts and for tests that decode, edit and re-encode signature lines.
 * run_program forks and execs without a shell and blocks until the child ends, so each key or
 * signature is complete on disk before its file is read.
 */
#include "signing.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quillora::test {
namespace {

// The standard base64 alphabet; a character's index in it is its 6-bit value.
const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reads the whole file as raw bytes.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Turns each three bytes into four characters; one or two leftover bytes are padded with '='. For
// "M" (77): 77 >> 2 = 19 gives 'T', (77 & 3) << 4 = 16 gives 'Q', then "==", so "TQ==".
std::string base64(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

// Takes 6 bits per character and emits a byte whenever 8 or more are held; leftover bits at the
// end are dropped. Decoding stops at the first '=', and any character outside the alphabet,
// including line feeds and spaces, throws "not base64".
std::string unbase64(std::string_view text) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // Searching exactly 64 characters keeps the table's terminating NUL out of the alphabet,
        // so a '\0' in the text throws.
        const char* at = std::char_traits<char>::find(table, 64, c);
        if (!at) throw std::runtime_error("not base64");
        v = v << 6 | unsigned(at - table);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xff);
        }
    }
    return out;
}

// Runs argv[0] as found on PATH, waits for it and answers its exit code, or -1 if it did not exit
// normally.
int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child reads stdin from and writes stdout to /dev/null; stderr stays the test's.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 127 also comes back when the program could not be started, since the child exits with it
    // after a failed exec.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name) {
    // The setting starts empty and is filled from the public key file after each generation.
    SigningKey key{dir / (name + ".pub"), dir / (name + ".key"), ""};
    // minisign writes the key id in the comment line without leading zeros, so
    // about one key in sixteen gives a shorter setting than the usual 152
    // characters; tests compare with the usual form, so such keys are made again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // -W makes a key without a password and -f lets each attempt overwrite the files of the
        // one before.
        if (run_program({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                         key.secret_file.string()}) != 0)
            throw std::runtime_error("minisign -G failed (is minisign installed?)");
        key.setting = base64(read_all(key.public_file));
        // After 64 attempts without the usual length, the last key is kept as it is.
        if (key.setting.size() == 152) break;
    }
    return key;
}

std::string sign(const SigningKey& key, std::string_view data, const std::string& trusted_comment, bool legacy) {
    auto dir = key.secret_file.parent_path();
    // Every call signing with a key from the same folder reuses these two files and overwrites
    // them.
    auto file = dir / "package.bin";
    auto sig = dir / "package.bin.minisig";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                     "-x", sig.string(), "-t", trusted_comment};
    // -l asks for the legacy form instead of the prehashed one.
    if (legacy) argv.push_back("-l");
    if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
    return base64(read_all(sig));
}

}  // namespace quillora::test
