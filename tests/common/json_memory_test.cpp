// What reading a JSON text costs in heap memory, counted by replacing the
// global allocation functions of this test program.

#include "common/json.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

// What the allocator really hands out for a block: its usable size and the
// chunk header.
std::size_t block_bytes(void* p) { return malloc_usable_size(p) + sizeof(std::size_t); }

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t now = live_bytes += block_bytes(p);
    std::size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    live_bytes -= block_bytes(p);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace quillora::common {
namespace {

// `count` copies of `item` joined by commas.
std::string joined(const std::string& item, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += item;
    }
    return text;
}

std::string array_of(const std::string& item, std::size_t count) { return "[" + joined(item, count) + "]"; }

TEST(JsonMemory, ReadingCostsASmallMultipleOfTheText) {
    // The shapes that cost the most per byte of text: the smallest values
    // and the smallest containers, many of them. The text itself is not
    // counted; the value tree and everything the reading needs on the way are.
    const std::string texts[] = {
        array_of("0", 40000),
        array_of("\"a\"", 40000),
        array_of("\"\"", 40000),
        array_of("[0]", 40000),
        array_of("[]", 40000),
        array_of("{\"a\":0}", 20000),
        array_of("{}", 40000),
        "{" + joined("\"a\":0", 20000) + "}",
        array_of(std::string(100, '[') + std::string(100, ']'), 400),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 24));
        const std::size_t before = live_bytes.load();
        peak_bytes = before;
        {
            const JsonValue value = parse_json(text);
            EXPECT_LE(live_bytes.load() - before, 20 * text.size());
            EXPECT_LE(peak_bytes.load() - before, 24 * text.size());
            const JsonValue copy = value;  // copies are whole and independent
            EXPECT_EQ(to_json(copy), text);
        }
        EXPECT_EQ(live_bytes.load(), before);  // nothing left behind
    }
}

}  // namespace
}  // namespace quillora::common
