#pragma once
// Byte-level text checks shared by the modules that take text from outside
// (X11 properties, the clipboard, files).

#include <string>
#include <string_view>

namespace quillora::common {

// Whether `s` is well-formed UTF-8: no overlong forms, surrogates or values
// past U+10FFFF.
bool is_utf8(std::string_view s);

// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view s);

}  // namespace quillora::common
