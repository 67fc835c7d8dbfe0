/*
 * Holds the fixed two-entry model catalogue and turns model ids into checked file paths and
 * minimum file sizes. find_model is a linear, case-sensitive search that both min_model_bytes and
 * the callers rely on.
 */
#include "local_stt/catalogue.h"

namespace quillora::local_stt {

const std::array<ModelInfo, 2>& model_catalogue() {
    static constexpr std::array<ModelInfo, 2> catalogue{{
        {"base", "Quillora Lite", "Small and quick. Fine for clear speech in a quiet room.", 142, 4},
        {"small", "Quillora Pro",
         "Better accuracy, especially for Hindi and other non-English speech. About 2\u00d7 slower than Lite.", 466, 8},
    }};
    return catalogue;
}

const ModelInfo* find_model(std::string_view id) {
    for (const ModelInfo& m : model_catalogue())
        if (m.id == id) return &m;
    return nullptr;
}

bool model_id_allowed(std::string_view id) {
    // Refusing a leading '.' and every '/' keeps an id from naming '..' or leaving models_dir. For
    // example, '../x' fails on its first character.
    if (id.empty() || id.front() == '.') return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::filesystem::path> model_path(const std::filesystem::path& models_dir, std::string_view id) {
    if (!model_id_allowed(id)) return std::nullopt;
    return models_dir / ("ggml-" + std::string(id) + ".bin");
}

std::uint64_t min_model_bytes(std::string_view id) {
    // Example: the 142 MB entry needs at least 142 × 900,000 = 127,800,000 bytes. An uncatalogued
    // id accepts any non-empty file.
    if (const ModelInfo* m = find_model(id)) return std::uint64_t{m->size_mb} * 900'000u;
    return 1;
}

}  // namespace quillora::local_stt
