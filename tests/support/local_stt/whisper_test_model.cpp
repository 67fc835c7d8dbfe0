#include "local_stt/whisper_test_model.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::test {

namespace {

constexpr std::uint32_t file_magic = 0x67676d6c;  // "ggml"
constexpr std::int32_t type_f32 = 0;
constexpr std::int32_t type_f16 = 1;

// IEEE half precision, round to nearest; the values written are small and
// finite, so overflow and NaN need no care.
std::uint16_t to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint32_t sign = (x >> 16) & 0x8000u;
    const int exponent = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
    std::uint32_t mantissa = x & 0x7fffffu;
    if (exponent <= 0) {
        if (exponent < -10) return static_cast<std::uint16_t>(sign);
        mantissa |= 0x800000u;
        const int shift = 14 - exponent;
        return static_cast<std::uint16_t>(sign | ((mantissa + (1u << (shift - 1))) >> shift));
    }
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) |
                                      ((mantissa + 0x1000u) >> 13));
}

class Writer {
public:
    explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) throw std::runtime_error("cannot create " + path.string());
    }
    void i32(std::int32_t v) { pending_hole_ = false; out_.write(reinterpret_cast<const char*>(&v), 4); }
    void u32(std::uint32_t v) { pending_hole_ = false; out_.write(reinterpret_cast<const char*>(&v), 4); }
    void bytes(const void* p, std::size_t n) { pending_hole_ = false; out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }
    // Leaves `n` zero bytes as a hole.
    void skip(std::size_t n) {
        out_.seekp(static_cast<std::streamoff>(n), std::ios::cur);
        pending_hole_ = n > 0;
    }
    void finish() {
        if (pending_hole_) {
            // A file cannot end in a hole that was only skipped over.
            out_.seekp(-1, std::ios::cur);
            out_.put('\0');
        }
        out_.flush();
        if (!out_) throw std::runtime_error("cannot write the test model");
    }

private:
    std::ofstream out_;
    bool pending_hole_ = false;
};

struct Tensor {
    std::string name;
    std::vector<std::int32_t> ne;
    bool half;
};

std::vector<Tensor> tensor_list(const WhisperModelDims& d) {
    const bool half = d.ftype == 1;
    const int s = d.n_audio_state;
    const int t = d.n_text_state;
    std::vector<Tensor> list = {
        {"encoder.positional_embedding", {s, d.n_audio_ctx}, false},
        {"encoder.conv1.weight", {3, d.n_mels, s}, half},
        {"encoder.conv1.bias", {1, s}, false},
        {"encoder.conv2.weight", {3, s, s}, half},
        {"encoder.conv2.bias", {1, s}, false},
        {"encoder.ln_post.weight", {s}, false},
        {"encoder.ln_post.bias", {s}, false},
    };
    auto block = [&](const std::string& prefix, int n) {
        list.push_back({prefix + "mlp_ln.weight", {n}, false});
        list.push_back({prefix + "mlp_ln.bias", {n}, false});
        list.push_back({prefix + "mlp.0.weight", {n, 4 * n}, half});
        list.push_back({prefix + "mlp.0.bias", {4 * n}, false});
        list.push_back({prefix + "mlp.2.weight", {4 * n, n}, half});
        list.push_back({prefix + "mlp.2.bias", {n}, false});
    };
    auto attention = [&](const std::string& prefix, int n) {
        list.push_back({prefix + "_ln.weight", {n}, false});
        list.push_back({prefix + "_ln.bias", {n}, false});
        list.push_back({prefix + ".query.weight", {n, n}, half});
        list.push_back({prefix + ".query.bias", {n}, false});
        list.push_back({prefix + ".key.weight", {n, n}, half});
        list.push_back({prefix + ".value.weight", {n, n}, half});
        list.push_back({prefix + ".value.bias", {n}, false});
        list.push_back({prefix + ".out.weight", {n, n}, half});
        list.push_back({prefix + ".out.bias", {n}, false});
    };
    for (int i = 0; i < d.n_audio_layer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i) + ".";
        block(p, s);
        attention(p + "attn", s);
    }
    list.push_back({"decoder.positional_embedding", {t, d.n_text_ctx}, false});
    list.push_back({"decoder.token_embedding.weight", {t, d.n_vocab}, half});
    list.push_back({"decoder.ln.weight", {t}, false});
    list.push_back({"decoder.ln.bias", {t}, false});
    for (int i = 0; i < d.n_text_layer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i) + ".";
        block(p, t);
        attention(p + "attn", t);
        attention(p + "cross_attn", t);
    }
    return list;
}

// Weights::fixed_text. With every block zero, the decoder's final norm sees
// only token embedding + position embedding, and the position embedding is
// ten times stronger: the token predicted after position p is chosen by p
// alone. Each token in play owns a pair of dimensions (+1, -1: zero mean, so
// the norm keeps the direction); its embedding row points there, and so does
// the row of the position that must be followed by it. The logit of the
// chosen token is about 40, every other one about 4 or 0: far above the
// 1,501 timestamps together (log 1501 = 7.3).
//
// Positions 0-2 hold the start, language and task tokens. Then: timestamp
// 0.00, the text byte by byte, and timestamp 30.00, which lies past the end
// of any window and so ends it, text and all, in one segment.
class FixedText {
public:
    explicit FixedText(const WhisperModelDims& d) : dims_(d) {
        if (d.n_vocab != 51865) throw std::runtime_error("a fixed-text model needs the multilingual vocabulary");
        const std::int32_t eot = 50257, timestamp_0 = 50364, timestamp_30 = timestamp_0 + 1500;
        next_.assign(static_cast<std::size_t>(d.n_text_ctx), eot);
        std::size_t p = 2;
        next_.at(p++) = timestamp_0;
        for (const char c : std::string(fixed_model_text)) next_.at(p++) = static_cast<unsigned char>(c);
        next_.at(p) = timestamp_30;
        for (const std::int32_t id : next_) slot_.emplace(id, static_cast<int>(slot_.size()));
        if (2 * static_cast<int>(slot_.size()) > d.n_text_state)
            throw std::runtime_error("the text state is too narrow for a fixed-text model");
        token_scale_ = 40.0f / std::sqrt(2.0f * static_cast<float>(d.n_text_state));
    }

    // Writes the tensor if this model gives it values; false: all zero.
    bool write(Writer& w, const std::string& name) const {
        const auto width = static_cast<std::size_t>(dims_.n_text_state);
        if (name == "decoder.ln.weight") {
            const std::vector<float> ones(width, 1.0f);
            w.bytes(ones.data(), width * 4);
            return true;
        }
        if (name == "decoder.positional_embedding") {
            for (const std::int32_t id : next_) {
                const std::vector<float> row = pointing_at(id, 10.0f * token_scale_);
                w.bytes(row.data(), width * 4);
            }
            return true;
        }
        if (name == "decoder.token_embedding.weight") {
            for (std::int32_t id = 0; id < dims_.n_vocab; ++id) {
                if (!slot_.count(id)) {
                    w.skip(width * 2);
                    continue;
                }
                std::vector<std::uint16_t> row;
                for (const float v : pointing_at(id, token_scale_)) row.push_back(to_half(v));
                w.bytes(row.data(), width * 2);
            }
            return true;
        }
        return false;
    }

private:
    std::vector<float> pointing_at(std::int32_t id, float scale) const {
        std::vector<float> row(static_cast<std::size_t>(dims_.n_text_state), 0.0f);
        const auto k = static_cast<std::size_t>(slot_.at(id));
        row[2 * k] = scale;
        row[2 * k + 1] = -scale;
        return row;
    }

    WhisperModelDims dims_;
    std::vector<std::int32_t> next_;  // by position: the token that follows it
    std::map<std::int32_t, int> slot_;
    float token_scale_ = 0.0f;
};

}  // namespace

WhisperModelDims tiny_model_dims() { return {}; }

WhisperModelDims base_model_dims() {
    WhisperModelDims d;
    d.n_audio_state = d.n_text_state = 512;
    d.n_audio_head = d.n_text_head = 8;
    d.n_audio_layer = d.n_text_layer = 6;
    return d;
}

void write_whisper_model(const std::filesystem::path& path, const WhisperModelDims& d, Weights weights,
                         std::uint32_t seed) {
    Writer w(path);
    w.u32(file_magic);
    for (std::int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
                           d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels, d.ftype})
        w.i32(v);

    // Mel filter bank: n_mels rows over the 201 bins of a 400-point FFT.
    const std::int32_t n_fft = 201;
    w.i32(d.n_mels);
    w.i32(n_fft);
    std::vector<float> filters(static_cast<std::size_t>(d.n_mels) * n_fft, 0.0f);
    for (int m = 0; m < d.n_mels; ++m) filters[static_cast<std::size_t>(m) * n_fft + (m * 2 + 1) % n_fft] = 1.0f;
    w.bytes(filters.data(), filters.size() * sizeof(float));

    w.i32(256);
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        w.u32(1);
        w.bytes(&c, 1);
    }

    if (weights != Weights::none) {
        std::optional<FixedText> fixed;
        if (weights == Weights::fixed_text) fixed.emplace(d);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
        for (const Tensor& t : tensor_list(d)) {
            std::size_t n = 1;
            for (std::int32_t e : t.ne) n *= static_cast<std::size_t>(e);
            w.i32(static_cast<std::int32_t>(t.ne.size()));
            w.i32(static_cast<std::int32_t>(t.name.size()));
            w.i32(t.half ? type_f16 : type_f32);
            for (std::int32_t e : t.ne) w.i32(e);
            w.bytes(t.name.data(), t.name.size());
            if (fixed && fixed->write(w, t.name)) continue;
            if (weights == Weights::zeros || fixed) {
                w.skip(n * (t.half ? 2 : 4));
            } else if (t.half) {
                std::vector<std::uint16_t> data(n);
                for (auto& v : data) v = to_half(dist(rng));
                w.bytes(data.data(), n * 2);
            } else {
                std::vector<float> data(n);
                for (auto& v : data) v = dist(rng);
                w.bytes(data.data(), n * 4);
            }
        }
    }
    w.finish();
}

}  // namespace quillora::test
