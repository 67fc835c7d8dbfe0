#pragma once
// The page set compiled into the program: the eight files of ui/, each stored
// as one Brotli stream under its path ("/index.html", "/assets/...").

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillora::app {

struct AssetEntry {
    std::string_view key;          // the path, always starting with "/"
    const unsigned char* data;     // one Brotli stream
    std::size_t size;              // compressed bytes
    std::size_t original_size;     // bytes after decompression
};

// The table generated at build time from ui/.
extern const AssetEntry compiled_asset_table[];
extern const std::size_t compiled_asset_count;

class EmbeddedAssets {
public:
    explicit EmbeddedAssets(std::span<const AssetEntry> entries) : entries_(entries) {}

    // The page set built into the program.
    static const EmbeddedAssets& compiled();

    // The decompressed body of the entry whose key equals `path` exactly, or
    // nothing (also when the stream does not decompress to its full size).
    // Safe from any thread.
    std::optional<std::string> body(std::string_view path) const;

    std::span<const AssetEntry> entries() const { return entries_; }

private:
    std::span<const AssetEntry> entries_;
};

// The content type answered for a path, by its extension; text types carry
// "; charset=utf-8".
std::string content_type_for(std::string_view path);

}  // namespace quillora::app
