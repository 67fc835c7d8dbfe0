/*
 * Checks the page assets compiled into the binary. Each stored key, in stored order, must
 * decompress to exactly the file it came from and must be stored in fewer bytes than that file
 * plus a small slack. Lookups match keys byte for byte, and damaged Brotli streams or streams of
 * the wrong length give no body. The content type is chosen from the extension, with a default for
 * unknown ones.
 */
#include "app/assets.h"

#include "common/files.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::app {
namespace {

// Listed in stored order, which the first test checks entry by entry.
const char* const kPageFiles[] = {
    "/assets/main-BLsfffIn.css", "/assets/event-RshfDNcB.js", "/index.html",
    "/assets/overlay-t5SjskAg.css", "/overlay.html", "/assets/overlay-KM_bV_lW.js",
    "/assets/logo-Y216YaZT.png", "/assets/main-BEjdeCTh.js",
};

// The scripts and style sheets are bundled from ui/src into the build tree;
// the pages, the bridge module and the logo are taken from ui/ as they stand.
std::filesystem::path page_file(std::string_view key) {
    // Style sheets, and every script except the event bridge module, come from the build tree;
    // everything else comes from ui/. For example, "/index.html" maps to ui/index.html, because
    // substr(1) drops the leading slash so the key joins as a relative path.
    const bool bundled = key.ends_with(".css") || (key.ends_with(".js") && key != "/assets/event-RshfDNcB.js");
    return std::filesystem::path(bundled ? QUILLORA_BINARY_DIR "/generated/pages" : QUILLORA_SOURCE_DIR "/ui") /
           key.substr(1);
}

TEST(EmbeddedAssets, EveryKeyAnswersTheWholeFileOfUi) {
    const EmbeddedAssets& assets = EmbeddedAssets::compiled();
    ASSERT_EQ(assets.entries().size(), std::size(kPageFiles));
    for (std::size_t i = 0; i < std::size(kPageFiles); ++i) {
        SCOPED_TRACE(kPageFiles[i]);
        EXPECT_EQ(assets.entries()[i].key, kPageFiles[i]);  // stored order
        auto expected = common::read_file(page_file(kPageFiles[i]));
        ASSERT_TRUE(expected.has_value());
        auto body = assets.body(kPageFiles[i]);
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(*body, *expected);
        // The 16 bytes of slack leave room for an already-compressed file, such as the PNG,
        // growing slightly under Brotli.
        EXPECT_LT(assets.entries()[i].size, expected->size() + 16);  // really stored compressed
    }
}

TEST(EmbeddedAssets, NearMissesHaveNoBody) {
    const EmbeddedAssets& assets = EmbeddedAssets::compiled();
    // Each of these misses: a missing or doubled slash, different case, a trailing slash, a query
    // string and a shortened extension.
    for (const char* path : {"index.html", "/assets/", "/", "", "/Index.html", "/INDEX.HTML", "/index.html/",
                             "/index.html?x=1", "//index.html", "/assets/event-rshfdncb.js", "/index.htm"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(assets.body(path).has_value());
    }
}

TEST(EmbeddedAssets, DamagedStreamsHaveNoBody) {
    std::string text = "<!doctype html><p>hello, pages</p>";
    // The buffer is sized to the encoder's worst case, and packed_size goes in as the capacity and
    // comes back as the bytes used.
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t packed_size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &packed_size, packed.data()));
    // Each entry gives key, stored bytes, stored length and decoded length: a whole stream, the
    // same stream cut by three bytes, a decoded length one short of the real text, and bytes that
    // are not Brotli at all.
    const AssetEntry entries[] = {
        {"/whole.html", packed.data(), packed_size, text.size()},
        {"/cut.html", packed.data(), packed_size - 3, text.size()},
        {"/longer-than-stored.html", packed.data(), packed_size, text.size() - 1},
        {"/garbage.html", reinterpret_cast<const unsigned char*>("not brotli at all"), 17, 40},
    };
    EmbeddedAssets assets{std::span<const AssetEntry>(entries)};
    EXPECT_EQ(assets.body("/whole.html"), text);
    EXPECT_FALSE(assets.body("/cut.html").has_value());
    // A stream whose decoded length differs from the declared one gives no body, rather than a
    // cut-off one.
    EXPECT_FALSE(assets.body("/longer-than-stored.html").has_value());
    EXPECT_FALSE(assets.body("/garbage.html").has_value());
}

TEST(EmbeddedAssets, ContentTypeFollowsTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/event-RshfDNcB.js", "text/javascript; charset=utf-8"},
        {"/assets/main-BLsfffIn.css", "text/css; charset=utf-8"},
        {"/assets/logo-Y216YaZT.png", "image/png"},
        {"/assets/data.bin", "application/octet-stream"},
    };
    // An unknown extension falls back to application/octet-stream.
    for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace quillora::app
