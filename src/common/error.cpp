/*
 * Builds the messages of the error kinds declared alongside and prints chains of nested causes.
 * error_chain walks the links made by std::throw_with_nested, rethrowing each cause in turn and
 * appending ": cause" until an exception carries none; rethrow_with_context makes those links.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace quillora::common {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

OsError::OsError(int code) : std::runtime_error(os_error_text(code)), code_(code) {}

void throw_errno() { throw OsError(errno); }

BodyTooLarge::BodyTooLarge(std::uint64_t limit)
    : TransportError("the answer is larger than " + std::to_string(limit) + " bytes"), limit_(limit) {}

std::string error_chain(const std::exception& e) {
    std::string out = e.what();
    try {
        // Throws the nested cause only when e derives from std::nested_exception and holds one;
        // otherwise nothing is thrown and out stays e.what().
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        out += ": " + error_chain(cause);
    } catch (...) {
        out += ": unknown error";
    }
    return out;
}

std::string error_chain(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return error_chain(ex);
    } catch (...) {
        return "unknown error";
    }
}

void rethrow_with_context(const std::string& message) {
    std::throw_with_nested(std::runtime_error(message));
}

}  // namespace quillora::common
