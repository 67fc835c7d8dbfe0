#pragma once
// Error kinds and the one way a chain of causes is printed.
//
// Failures are exceptions whose message is one user-facing sentence. Causes are
// attached with std::throw_with_nested, and error_chain() prints the whole
// chain as "message: cause: cause". Kinds that callers must tell apart are
// types; nothing decides by comparing message text.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace quillora::common {

// A failed operating-system call. Its text is the system's own description
// followed by the error number, e.g. "Permission denied (os error 13)".
class OsError : public std::runtime_error {
public:
    explicit OsError(int code);
    int code() const noexcept { return code_; }

private:
    int code_;
};

// The system's description of errno value `code` with its number appended.
std::string os_error_text(int code);

// Throws OsError for the current errno.
[[noreturn]] void throw_errno();

// The cloud engine's usage limit is reached (dictation may continue on the
// device).
class LimitReached : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The account backend refused a request. `code` is the backend's error code
// ("" when it gave none); the message is the readable sentence for it.
class AuthError : public std::runtime_error {
public:
    AuthError(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// The HTTP client could not complete an exchange at all (no connection, DNS,
// TLS, time-out). A refusal by the server is never this kind.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An answer whose body is larger than the request allows (announced or as it
// arrived): the transfer was stopped, so the answer cannot be read. A kind of
// TransportError, so callers that do not tell it apart treat it as a failed
// exchange.
class BodyTooLarge : public TransportError {
public:
    explicit BodyTooLarge(std::uint64_t limit);
    std::uint64_t limit() const noexcept { return limit_; }

private:
    std::uint64_t limit_;
};

// "message: cause: cause" for an exception and its nested causes.
std::string error_chain(const std::exception& e);
// The same for whatever is in flight; "unknown error" for a non-std exception.
std::string error_chain(std::exception_ptr e);

// Wraps `message` around the exception currently being handled, as its cause.
// Must be called from inside a catch block.
[[noreturn]] void rethrow_with_context(const std::string& message);

}  // namespace quillora::common
