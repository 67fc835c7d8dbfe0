/*
 * Holds the page files compiled into the program and answers them by path. compiled() wraps the
 * generated table once, body() Brotli-decompresses the first entry whose key matches exactly, and
 * content_type_for picks a type from the path's suffix.
 */
#include "app/assets.h"

#include <brotli/decode.h>

namespace quillora::app {

const EmbeddedAssets& EmbeddedAssets::compiled() {
    // A function-local static, so the table is wrapped on the first call only.
    static const EmbeddedAssets assets(std::span<const AssetEntry>(compiled_asset_table, compiled_asset_count));
    return assets;
}

std::optional<std::string> EmbeddedAssets::body(std::string_view path) const {
    for (const AssetEntry& entry : entries_) {
        if (entry.key != path) continue;
        std::string out(entry.original_size, '\0');
        std::size_t decoded = out.size();
        auto result = BrotliDecoderDecompress(entry.size, entry.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
        // A stream longer than original_size fails for lack of output space, and a shorter one
        // leaves decoded smaller; both answer nothing.
        if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.original_size) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string content_type_for(std::string_view path) {
    // Suffix checks are case-sensitive: "/a.HTML" falls through to application/octet-stream.
    auto ends_with = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends_with(".html")) return "text/html; charset=utf-8";
    if (ends_with(".js")) return "text/javascript; charset=utf-8";
    if (ends_with(".css")) return "text/css; charset=utf-8";
    if (ends_with(".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace quillora::app
