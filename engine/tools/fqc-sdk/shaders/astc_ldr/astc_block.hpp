#pragma once

// What the encoder kernels share about one block: its texels as float RGBA 0..255, one array
// per channel so that loops over texels vectorise, and the error of a decoded candidate.

#include <algorithm>
#include <cstdint>

#include "shaders/astc_ldr/astc_program.hpp"
#include "platform/gpu/kernel.hpp"

namespace fqc::astc_program {

struct BlockTexels {
    alignas(64) float c[4][max_texels];
    std::uint32_t b = 8;
    std::uint32_t count = 64;
    bool alpha = false;  // some texel's alpha is below 255
};

// Sum of dR^2 + dG^2 + dB^2 + 2 dA^2 and the largest |dA| of a block decoded from integer
// endpoints and per-texel weights (0..64; `wa` is the alpha plane, or the same as `wc`).
struct Measured {
    std::uint32_t error = 0;
    std::uint32_t alpha_error = 0;
};

inline namespace FQ_ASTC_ISA {

// int(clamp(round(x), 0, 255)) with halves rounded away from zero, without a library call.
// Clamping first keeps the conversion in range and changes no result: anything beyond -1 or
// 256 rounds outside 0..255 either way.
inline int channel_value(float x) {
    const float y = std::clamp(x, -1.0f, 256.0f);
    const int t = int(y);
    const float fraction = y - float(t);
    return std::clamp(t + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0), 0, 255);
}

// Calls texel(t, r, g, b, a) for every texel t of block `index`, at (t mod b, t div b); beyond
// the right or bottom edge the last column or row repeats. Alpha reads as 255 when the stream
// has none.
template <class F>
inline void read_block(const gpu::Span<const std::uint32_t>& frame, const AstcParams& p, std::uint32_t index, F&& texel) {
    const std::uint32_t b = p.block;
    const std::uint32_t wide = (p.width + b - 1) / b;
    const std::uint32_t bx = index % wide, by = index / wide;
    for (std::uint32_t y = 0; y < b; ++y) {
        const std::uint32_t sy = std::min(by * b + y, p.height - 1);
        for (std::uint32_t x = 0; x < b; ++x) {
            const std::uint32_t sx = std::min(bx * b + x, p.width - 1);
            const std::uint32_t v = frame[std::uint64_t{sy} * p.width + sx];
            texel(y * b + x, v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, p.alpha ? v >> 24 : 255u);
        }
    }
}

inline void gather(BlockTexels& out, const gpu::Span<const std::uint32_t>& frame, const AstcParams& p,
                   std::uint32_t index) {
    out.b = p.block;
    out.count = p.block * p.block;
    bool alpha = false;
    read_block(frame, p, index, [&](std::uint32_t t, std::uint32_t r, std::uint32_t g, std::uint32_t bl, std::uint32_t a) {
        out.c[0][t] = float(r);
        out.c[1][t] = float(g);
        out.c[2][t] = float(bl);
        out.c[3][t] = float(a);
        alpha = alpha || a < 255;
    });
    for (std::uint32_t t = out.count; t < max_texels; ++t)
        for (int ch = 0; ch < 4; ++ch) out.c[ch][t] = out.c[ch][0];
    out.alpha = alpha;
}

// The decoder's lo*257*(64-w) + hi*257*w + 32 is evaluated as lo*16448 + 32 + (hi-lo)*257*w:
// every partial result is an integer below 2^23, so float arithmetic gives it exactly and the
// loop stays in vector registers.
inline Measured measure(const BlockTexels& tex, const int lo[4], const int hi[4], const std::uint8_t* wc,
                        const std::uint8_t* wa) {
    float base[4], step[4];
    for (int ch = 0; ch < 4; ++ch) {
        base[ch] = float(lo[ch] * 16448 + 32);
        step[ch] = float((hi[ch] - lo[ch]) * 257);
    }
    std::uint32_t error = 0;
    std::int32_t worst = 0;
    for (std::uint32_t t = 0; t < tex.count; ++t) {
        const float w = wc[t], a = wa[t];
        float sum = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const float d = float(std::int32_t((base[ch] + step[ch] * w) * (1.0f / 16384.0f))) - tex.c[ch][t];
            sum += d * d;
        }
        const float d = float(std::int32_t((base[3] + step[3] * a) * (1.0f / 16384.0f))) - tex.c[3][t];
        sum += 2.0f * d * d;
        error += std::uint32_t(std::int32_t(sum));
        const std::int32_t ad = std::int32_t(d);
        worst = std::max(worst, ad < 0 ? -ad : ad);
    }
    return {error, std::uint32_t(worst)};
}

// Infilled texel weights of a grid of 0..64 weights.
inline void infill(const Infill& inf, const std::uint8_t* grid, std::uint32_t count, std::uint8_t* out) {
    for (std::uint32_t t = 0; t < count; ++t) {
        std::uint32_t s = 8;
        for (int k = 0; k < 4; ++k) s += std::uint32_t(inf.coef[t][k]) * grid[inf.index[t][k]];
        out[t] = std::uint8_t(s >> 4);
    }
}

}  // namespace FQ_ASTC_ISA

}  // namespace fqc::astc_program
