#pragma once
// Diagnostics: one line on standard error per call, "[module] text".
// Never pass a token, password, code, API key or request body.

#include <string_view>

namespace quillora::common {

// Writes "[module] text\n" to standard error in one write, so lines from
// different threads never interleave. Safe from any thread.
void log_line(std::string_view module, std::string_view text);

}  // namespace quillora::common
