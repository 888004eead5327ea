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
    alignas(64) std::int32_t v[4][max_texels];  // the same texels as integers
    std::uint32_t b = 8;
    std::uint32_t count = 64;
    bool alpha = false;  // some texel's alpha is below 255
};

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
    for (int ch = 0; ch < 4; ++ch)
        for (std::uint32_t t = 0; t < max_texels; ++t) out.v[ch][t] = std::int32_t(out.c[ch][t]);
    out.alpha = alpha;
}

// Sum of dR^2 + dG^2 + dB^2 + 2 dA^2 and the largest |dA| of a block decoded from integer
// endpoints and per-texel weights (0..64; `wa` is the alpha plane, or the same as `wc`).
struct Measured {
    std::uint32_t error = 0;
    std::uint32_t alpha_error = 0;
};

inline Measured measure(const BlockTexels& tex, const int lo[4], const int hi[4], const std::uint8_t* wc,
                        const std::uint8_t* wa) {
    std::uint32_t error = 0, alpha_error = 0;
    const std::uint32_t n = tex.count;
    for (int ch = 0; ch < 3; ++ch)
        for (std::uint32_t t = 0; t < n; ++t) {
            const int d = reconstructed(lo[ch], hi[ch], wc[t]) - tex.v[ch][t];
            error += std::uint32_t(d * d);
        }
    for (std::uint32_t t = 0; t < n; ++t) {
        const int d = reconstructed(lo[3], hi[3], wa[t]) - tex.v[3][t];
        error += 2u * std::uint32_t(d * d);
        alpha_error = std::max(alpha_error, std::uint32_t(d < 0 ? -d : d));
    }
    return {error, alpha_error};
}

// Infilled texel weights of a grid of 0..64 weights.
inline void infill(const Infill& inf, const std::uint8_t* grid, std::uint32_t count, std::uint8_t* out) {
    for (std::uint32_t t = 0; t < count; ++t) {
        std::uint32_t s = 8;
        for (int k = 0; k < 4; ++k) s += std::uint32_t(inf.coef[t][k]) * grid[inf.index[t][k]];
        out[t] = std::uint8_t(s >> 4);
    }
}

}  // namespace fqc::astc_program
