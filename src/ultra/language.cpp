/*
 * Maps the stt_language setting to the cloud engine's language field by checking, in order, for a
 * region already given, then the Odia aliases, then a fixed list of Indian codes.
 */
#include "ultra/language.h"

#include "common/unicode.h"

#include <array>

namespace quillora::ultra {

std::string language_code(std::string_view stt_language) {
    const std::string_view code = common::trim_unicode(stt_language);
    if (code.find('-') != std::string_view::npos) return std::string(code);
    if (code == "or" || code == "od") return "od-IN";
    constexpr std::array<std::string_view, 12> regional = {"en", "hi", "bn", "gu", "kn", "ml",
                                                          "mr", "pa", "ta", "te", "ur", "as"};
    for (std::string_view known : regional)
        if (code == known) return std::string(code) + "-IN";
    return "unknown";
}

}  // namespace quillora::ultra
