#pragma once
// The language the cloud engine is told to expect.

#include <string>
#include <string_view>

namespace quillora::ultra {

// The `language_code` form field for the `stt_language` setting, after
// trimming white space (letter case is kept): a text with a '-' is sent as it
// is ("en-US"); "or" and "od" become "od-IN"; the Indian language codes en,
// hi, bn, gu, kn, ml, mr, pa, ta, te, ur and as get "-IN"; anything else,
// the empty text included, is "unknown".
std::string language_code(std::string_view stt_language);

}  // namespace quillora::ultra
