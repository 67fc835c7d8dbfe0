/*
 * Builds the whole "[module] text" line with its newline in one buffer and hands it to standard
 * error, writing again until every byte is out.
 */
#include "common/log.h"

#include <string>
#include <unistd.h>

namespace quillora::common {

void log_line(std::string_view module, std::string_view text) {
    std::string line;
    line.reserve(module.size() + text.size() + 4);
    line += '[';
    line += module;
    line += "] ";
    line += text;
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    // A short write sends the rest on the next pass; an error or a zero-byte write drops the
    // remainder.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;  // nothing sensible to do when stderr is gone
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace quillora::common
