#pragma once
// The on-device models that can be downloaded, and where their files live.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::local_stt {

struct ModelInfo {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::uint32_t size_mb;     // download size
    std::uint32_t min_ram_gb;  // recommended memory
};

// In the order the pages list them.
const std::array<ModelInfo, 2>& model_catalogue();

// The catalogue entry of exactly `id` (letter case counts), or nullptr.
const ModelInfo* find_model(std::string_view id);

// Whether `id` may become part of a file name: letters, digits, '.', '_' and
// '-' only, not empty and not starting with '.'. Ids come from the pages, so
// every model path is built through this check.
bool model_id_allowed(std::string_view id);

// "ggml-{id}.bin" in `models_dir`; nullopt for an id that is not allowed.
std::optional<std::filesystem::path> model_path(const std::filesystem::path& models_dir, std::string_view id);

// The least length of a complete model file: size_mb × 900,000 bytes for a
// catalogue model, 1 byte for any other id.
std::uint64_t min_model_bytes(std::string_view id);

}  // namespace quillora::local_stt
