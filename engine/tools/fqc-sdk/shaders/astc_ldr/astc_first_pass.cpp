// The first pass, one block per lane of a 32-wide SIMD group. Every step is written as a loop
// over the lanes that repeats, lane by lane, the arithmetic of one block in the same order, so
// a block's result does not depend on its neighbours in the group, and mode tables and infill
// indices, being the same for every lane, become plain vector loads.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "shaders/astc_ldr/astc_block.hpp"
#include "shaders/astc_ldr/astc_program.hpp"
#include "shaders/astc_ldr/astc_search.hpp"

// The AVX2 build of this file raises only the functions defined below to AVX2: library
// templates instantiated here stay baseline, wherever the linker takes their copy from.
#ifdef FQ_ASTC_AVX2
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC target("avx2")
#endif
#endif

namespace fqc::astc_program {
inline namespace FQ_ASTC_ISA {
namespace {

constexpr std::uint8_t levels1[] = {0, 64};
constexpr std::uint8_t levels2[] = {0, 21, 43, 64};
constexpr std::uint8_t levels3[] = {0, 9, 18, 27, 37, 46, 55, 64};

const std::uint8_t* levels_of(std::uint32_t bits) { return bits == 1 ? levels1 : bits == 2 ? levels2 : levels3; }

using Rows = float[max_texels][lanes];
using ByteRows = std::uint8_t[max_texels][lanes];

// A fit's endpoints rounded to bytes, and every texel's ideal 0..64 weight against them.
struct Prepared {
    alignas(64) std::int32_t lo[4][lanes], hi[4][lanes];
    alignas(64) Rows ideal, ideal_a;
};

// One mode's quantised grid weights, their 0..64 values, and the error sums they give.
struct ModeResult {
    alignas(64) ByteRows qc, qa;
    alignas(64) Rows uc, ua;
    alignas(64) std::uint32_t error[lanes];
    alignas(64) std::uint32_t alpha_error[lanes];
};

struct Scratch {
    LaneTexels texels;
    LaneFit single, dual;
    Prepared flat, twin;
    alignas(64) Rows deviation[4];
    alignas(64) Rows grid, gathered;
    ModeResult mode;
    alignas(64) ByteRows best_qc, best_qa;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

void prepare(const LaneTexels& tex, const LaneFit& fit, bool dual, bool alpha, Prepared& e) {
    for (std::uint32_t l = 0; l < lanes; ++l) {
        int lo[4], hi[4];
        for (int ch = 0; ch < 4; ++ch) {
            lo[ch] = channel_value(fit.lo[ch][l]);
            hi[ch] = channel_value(fit.hi[ch][l]);
        }
        if (lo[0] + lo[1] + lo[2] > hi[0] + hi[1] + hi[2]) std::swap(lo, hi);
        if (!alpha) lo[3] = hi[3] = 255;
        for (int ch = 0; ch < 4; ++ch) e.lo[ch][l] = lo[ch], e.hi[ch][l] = hi[ch];
    }
    const float metric[4] = {1, 1, 1, dual ? 0.0f : 2.0f};
    alignas(64) float d[4][lanes], base[4][lanes], divisor[lanes];
    for (int ch = 0; ch < 4; ++ch)
        for (std::uint32_t l = 0; l < lanes; ++l) {
            d[ch][l] = float(e.hi[ch][l] - e.lo[ch][l]);
            base[ch][l] = float(e.lo[ch][l]);
        }
    for (std::uint32_t l = 0; l < lanes; ++l)
        divisor[l] = std::max(d[0][l] * d[0][l] * metric[0] + d[1][l] * d[1][l] * metric[1] +
                                  d[2][l] * d[2][l] * metric[2] + d[3][l] * d[3][l] * metric[3],
                              1e-8f);
    for (std::uint32_t t = 0; t < tex.count; ++t)
        for (std::uint32_t l = 0; l < lanes; ++l) {
            float s = 0;
            for (int ch = 0; ch < 4; ++ch) s += (tex.c[ch][t][l] - base[ch][l]) * d[ch][l] * metric[ch];
            e.ideal[t][l] = std::clamp(s / divisor[l] * 64.0f, 0.0f, 64.0f);
        }
    if (!dual) return;
    for (std::uint32_t t = 0; t < tex.count; ++t)
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const bool spread = std::fabs(d[3][l]) > 1e-6f;
            const float v = std::clamp((tex.c[3][t][l] - base[3][l]) / (spread ? d[3][l] : 1.0f) * 64.0f, 0.0f, 64.0f);
            e.ideal_a[t][l] = spread ? v : 0.0f;
        }
}

// Grid weights fitted to ideal texel weights: a bilinear start, then one correction pass.
void fit_grid(const Rows& ideal, std::uint32_t gx, std::uint32_t gy, std::uint32_t b, Rows& grid, Rows& gathered) {
    const Infill& inf = mapping(gx, gy, b);
    const std::uint32_t cells = gx * gy, count = b * b;
    for (std::uint32_t j = 0; j < cells; ++j) {
        const float px = float(j % gx) * float(b - 1) / float(gx - 1);
        const float py = float(j / gx) * float(b - 1) / float(gy - 1);
        const std::uint32_t x0 = std::min(std::uint32_t(px), b - 1), y0 = std::min(std::uint32_t(py), b - 1);
        const std::uint32_t x1 = std::min(x0 + 1, b - 1), y1 = std::min(y0 + 1, b - 1);
        const float fx = px - float(x0), fy = py - float(y0);
        const float *a = ideal[y0 * b + x0], *c = ideal[y0 * b + x1], *d = ideal[y1 * b + x0], *e = ideal[y1 * b + x1];
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const float top = a[l] * (1 - fx) + c[l] * fx;
            const float bottom = d[l] * (1 - fx) + e[l] * fx;
            grid[j][l] = top * (1 - fy) + bottom * fy;
        }
    }
    float weight[max_texels] = {};
    for (std::uint32_t j = 0; j < cells; ++j) std::fill_n(gathered[j], lanes, 0.0f);
    for (std::uint32_t t = 0; t < count; ++t) {
        alignas(64) float residual[lanes] = {};
        for (int k = 0; k < 4; ++k) {
            const float w = inf.tap_weight[k][t];
            const float* g = grid[inf.index[t][k]];
            for (std::uint32_t l = 0; l < lanes; ++l) residual[l] += w * g[l];
        }
        for (std::uint32_t l = 0; l < lanes; ++l) residual[l] = ideal[t][l] - residual[l];
        for (int k = 0; k < 4; ++k) {
            const float w = inf.tap_weight[k][t];
            float* out = gathered[inf.index[t][k]];
            for (std::uint32_t l = 0; l < lanes; ++l) out[l] += w * residual[l];
            weight[inf.index[t][k]] += w;
        }
    }
    for (std::uint32_t j = 0; j < cells; ++j) {
        const float w = std::max(weight[j], 1e-8f);
        for (std::uint32_t l = 0; l < lanes; ++l) grid[j][l] = std::clamp(grid[j][l] + gathered[j][l] / w, 0.0f, 64.0f);
    }
}

// The nearest weight level of every cell (ties to the lower), as an index and as its value.
void quantise(const Rows& grid, std::uint32_t cells, std::uint32_t bits, ByteRows& q, Rows& value) {
    const std::uint8_t* levels = levels_of(bits);
    const std::uint32_t n = 1u << bits;
    for (std::uint32_t j = 0; j < cells; ++j) {
        // The index is kept as a float so that the whole loop stays in float lanes.
        alignas(64) float best_d[lanes], best_v[lanes], best[lanes];
        for (std::uint32_t l = 0; l < lanes; ++l) {
            best_d[l] = std::fabs(grid[j][l] - levels[0]);
            best_v[l] = levels[0];
            best[l] = 0;
        }
        for (std::uint32_t i = 1; i < n; ++i) {
            const float level = levels[i], index = float(i);
            for (std::uint32_t l = 0; l < lanes; ++l) {
                // Loads, selects, then stores: the form GCC turns into vector blends.
                const float d = std::fabs(grid[j][l] - level);
                const float old_d = best_d[l], old_v = best_v[l], old_i = best[l];
                const bool nearer = d < old_d;
                const float new_d = nearer ? d : old_d, new_v = nearer ? level : old_v, new_i = nearer ? index : old_i;
                best_d[l] = new_d;
                best_v[l] = new_v;
                best[l] = new_i;
            }
        }
        for (std::uint32_t l = 0; l < lanes; ++l) q[j][l] = std::uint8_t(best[l]);
        std::copy_n(best_v, lanes, value[j]);
    }
}

// The infilled texel weight, (8 + sum of coefficient * grid value) >> 4, computed exactly in
// floats: every term is an integer far below 2^24.
inline void infill_row(const Infill& inf, std::uint32_t t, const Rows& grid, float* out) {
    for (std::uint32_t l = 0; l < lanes; ++l) out[l] = 8.0f;
    for (int k = 0; k < 4; ++k) {
        const float c = float(inf.coef[t][k]);
        const float* g = grid[inf.index[t][k]];
        for (std::uint32_t l = 0; l < lanes; ++l) out[l] += c * g[l];
    }
    for (std::uint32_t l = 0; l < lanes; ++l) out[l] = float(std::int32_t(out[l] * 0.0625f));
}

// The error sums of `measure` for every lane. The decoder's sum lo*257*(64-w) + hi*257*w + 32
// is rewritten as lo*16448 + (hi-lo)*257*w + 32, every partial result an integer below 2^23,
// so float arithmetic gives it exactly.
void measure_lanes(const LaneTexels& tex, const Infill& inf, const Prepared& e, const Rows& uc, const Rows& ua,
                   std::uint32_t* error, std::uint32_t* alpha_error) {
    alignas(64) float base[4][lanes], step[4][lanes], worst[lanes] = {};
    for (int ch = 0; ch < 4; ++ch)
        for (std::uint32_t l = 0; l < lanes; ++l) {
            base[ch][l] = float(e.lo[ch][l] * 16448 + 32);
            step[ch][l] = float((e.hi[ch][l] - e.lo[ch][l]) * 257);
        }
    for (std::uint32_t l = 0; l < lanes; ++l) error[l] = 0;
    for (std::uint32_t t = 0; t < tex.count; ++t) {
        alignas(64) float wc[lanes], wa[lanes];
        infill_row(inf, t, uc, wc);
        if (&ua != &uc)
            infill_row(inf, t, ua, wa);
        else
            std::copy_n(wc, lanes, wa);
        for (std::uint32_t l = 0; l < lanes; ++l) {
            float sum = 0;
            for (int ch = 0; ch < 3; ++ch) {
                const float r = float(std::int32_t((base[ch][l] + step[ch][l] * wc[l]) * (1.0f / 16384.0f)));
                const float d = r - tex.c[ch][t][l];
                sum += d * d;
            }
            const float r = float(std::int32_t((base[3][l] + step[3][l] * wa[l]) * (1.0f / 16384.0f)));
            const float d = r - tex.c[3][t][l];
            sum += 2.0f * d * d;
            error[l] += std::uint32_t(std::int32_t(sum));
            worst[l] = std::max(worst[l], std::fabs(d));
        }
    }
    for (std::uint32_t l = 0; l < lanes; ++l) alpha_error[l] = std::uint32_t(std::int32_t(worst[l]));
}

// One mode for every lane against prepared endpoints.
void evaluate(const LaneTexels& tex, const AstcMode& mode, const Prepared& e, Scratch& s) {
    ModeResult& r = s.mode;
    const std::uint32_t cells = mode.x * mode.y;
    fit_grid(e.ideal, mode.x, mode.y, tex.b, s.grid, s.gathered);
    quantise(s.grid, cells, mode.bits, r.qc, r.uc);
    if (mode.dual) {
        fit_grid(e.ideal_a, mode.x, mode.y, tex.b, s.grid, s.gathered);
        quantise(s.grid, cells, mode.bits, r.qa, r.ua);
    }
    measure_lanes(tex, mapping(mode.x, mode.y, tex.b), e, r.uc, mode.dual ? r.ua : r.uc, r.error, r.alpha_error);
}

// The block of one lane's candidate.
void pack(std::uint32_t words[4], const AstcMode& mode, bool alpha, const Prepared& e, std::uint32_t l,
          const ByteRows& qc, const ByteRows& qa) {
    std::memset(words, 0, 16);
    putbits(words, mode.mode, 11, 0);
    putbits(words, alpha ? 12u : 8u, 4, 13);
    const int channels = alpha ? 4 : 3;
    for (int ch = 0; ch < channels; ++ch) {
        putbits(words, std::uint32_t(e.lo[ch][l]), 8, 17 + 16 * ch);
        putbits(words, std::uint32_t(e.hi[ch][l]), 8, 25 + 16 * ch);
    }
    const std::uint32_t cells = mode.x * mode.y, planes = mode.dual ? 2 : 1;
    for (std::uint32_t i = 0; i < cells; ++i)
        for (std::uint32_t p = 0; p < planes; ++p) {
            const std::uint32_t v = p ? qa[i][l] : qc[i][l];
            const std::uint32_t first = (i * planes + p) * mode.bits;
            for (std::uint32_t k = 0; k < mode.bits; ++k)
                if ((v >> k) & 1u) putbits(words, 1, 1, 127 - (first + k));
        }
    if (mode.dual) putbits(words, 3, 2, 128 - cells * 2 * mode.bits - 2);
}

void broadcast(LaneTexels& out, const BlockTexels& tex) {
    out.b = tex.b;
    out.count = tex.count;
    for (int ch = 0; ch < 4; ++ch)
        for (std::uint32_t t = 0; t < max_texels; ++t) std::fill_n(out.c[ch][t], lanes, tex.c[ch][t]);
    std::fill_n(out.alpha, lanes, tex.alpha);
}

}  // namespace

void gather_lanes(LaneTexels& out, const gpu::Span<const std::uint32_t>& frame, const AstcParams& p,
                  const std::uint32_t* index) {
    out.b = p.block;
    out.count = p.block * p.block;
    for (std::uint32_t l = 0; l < lanes; ++l) {
        bool alpha = false;
        read_block(frame, p, index[l], [&](std::uint32_t t, std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
            out.c[0][t][l] = float(r);
            out.c[1][t][l] = float(g);
            out.c[2][t][l] = float(b);
            out.c[3][t][l] = float(a);
            alpha = alpha || a < 255;
        });
        out.alpha[l] = alpha;
    }
}

// Principal axis by five weighted power iterations, endpoints from the extreme projections.
void fit_endpoints(const LaneTexels& tex, bool dual, LaneFit& fit) {
    Scratch& s = scratch();
    const std::uint32_t n = tex.count;
    alignas(64) float mean[4][lanes], mn[4][lanes], mx[4][lanes];
    for (int ch = 0; ch < 4; ++ch) {
        alignas(64) float sum[lanes] = {};
        std::copy_n(tex.c[ch][0], lanes, mn[ch]);
        std::copy_n(tex.c[ch][0], lanes, mx[ch]);
        for (std::uint32_t t = 0; t < n; ++t)
            for (std::uint32_t l = 0; l < lanes; ++l) {
                const float x = tex.c[ch][t][l];
                sum[l] += x;
                mn[ch][l] = std::min(mn[ch][l], x);
                mx[ch][l] = std::max(mx[ch][l], x);
            }
        for (std::uint32_t l = 0; l < lanes; ++l) mean[ch][l] = sum[l] / float(n);
    }
    Rows* d = s.deviation;
    for (int ch = 0; ch < 4; ++ch)
        for (std::uint32_t t = 0; t < n; ++t)
            for (std::uint32_t l = 0; l < lanes; ++l)
                d[ch][t][l] = ch == 3 && dual ? 0.0f : tex.c[ch][t][l] - mean[ch][l];
    alignas(64) float axis[4][lanes];
    for (std::uint32_t l = 0; l < lanes; ++l) {
        for (int ch = 0; ch < 3; ++ch) axis[ch][l] = mx[ch][l] - mn[ch][l];
        axis[3][l] = dual ? 0.0f : mx[3][l] - mn[3][l];
    }
    for (int iteration = 0; iteration < 5; ++iteration) {
        alignas(64) float next[4][lanes] = {};
        for (std::uint32_t t = 0; t < n; ++t)
            for (std::uint32_t l = 0; l < lanes; ++l) {
                const float p = d[0][t][l] * axis[0][l] + d[1][t][l] * axis[1][l] + d[2][t][l] * axis[2][l] +
                                d[3][t][l] * 2.0f * axis[3][l];
                for (int ch = 0; ch < 4; ++ch) next[ch][l] += d[ch][t][l] * p;
            }
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const float length = std::sqrt(next[0][l] * next[0][l] + next[1][l] * next[1][l] +
                                           next[2][l] * next[2][l] + next[3][l] * next[3][l]);
            const bool scale = length > 1e-8f;
            for (int ch = 0; ch < 4; ++ch) axis[ch][l] = scale ? next[ch][l] / (scale ? length : 1.0f) : next[ch][l];
        }
    }
    for (std::uint32_t l = 0; l < lanes; ++l) {
        const float length = std::sqrt(axis[0][l] * axis[0][l] + axis[1][l] * axis[1][l] + axis[2][l] * axis[2][l] +
                                       axis[3][l] * axis[3][l]);
        const bool degenerate = length < 1e-8f;
        for (int ch = 0; ch < 4; ++ch)
            axis[ch][l] = degenerate ? (ch == 0 ? 1.0f : 0.0f) : axis[ch][l] / (degenerate ? 1.0f : length);
    }
    alignas(64) float pmin[lanes], pmax[lanes];
    for (std::uint32_t t = 0; t < n; ++t)
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const float p = d[0][t][l] * axis[0][l] + d[1][t][l] * axis[1][l] + d[2][t][l] * axis[2][l] +
                            d[3][t][l] * axis[3][l];
            pmin[l] = t == 0 ? p : std::min(pmin[l], p);
            pmax[l] = t == 0 ? p : std::max(pmax[l], p);
        }
    for (int ch = 0; ch < 4; ++ch)
        for (std::uint32_t l = 0; l < lanes; ++l) {
            fit.lo[ch][l] = std::clamp(mean[ch][l] + pmin[l] * axis[ch][l], mn[ch][l], mx[ch][l]);
            fit.hi[ch][l] = std::clamp(mean[ch][l] + pmax[l] * axis[ch][l], mn[ch][l], mx[ch][l]);
        }
    if (dual) {
        std::copy_n(mn[3], lanes, fit.lo[3]);
        std::copy_n(mx[3], lanes, fit.hi[3]);
    }
}

void first_pass(const LaneTexels& tex, FirstPass* out) {
    Scratch& s = scratch();
    const std::uint32_t n = tex.count;
    fit_endpoints(tex, false, s.single);
    bool any_alpha = false;
    for (std::uint32_t l = 0; l < lanes; ++l) any_alpha = any_alpha || tex.alpha[l];
    s.dual = s.single;
    if (any_alpha) {
        LaneFit dual;
        fit_endpoints(tex, true, dual);
        for (int ch = 0; ch < 4; ++ch)
            for (std::uint32_t l = 0; l < lanes; ++l)
                if (tex.alpha[l]) s.dual.lo[ch][l] = dual.lo[ch][l], s.dual.hi[ch][l] = dual.hi[ch][l];
    }

    // Opaque and translucent blocks take different mode lists; each list runs over the lanes
    // of its blocks, and a lane leaves once its block is good enough.
    alignas(64) std::uint32_t best_error[lanes] = {}, best_alpha[lanes] = {};
    for (const bool alpha : {false, true}) {
        alignas(64) bool active[lanes];
        bool any = false;
        for (std::uint32_t l = 0; l < lanes; ++l) {
            active[l] = tex.alpha[l] == alpha;
            any = any || active[l];
        }
        if (!any) continue;
        prepare(tex, s.single, false, alpha, s.flat);
        if (alpha) prepare(tex, s.dual, true, alpha, s.twin);
        const AstcMode* modes = alpha ? rgba_modes.data() : rgb_modes.data();
        const std::size_t mode_count = alpha ? rgba_modes.size() : rgb_modes.size();
        int best_mode[lanes];
        std::fill_n(best_mode, lanes, -1);
        for (std::size_t mi = 0; mi < mode_count && any; ++mi) {
            const AstcMode& mode = modes[mi];
            if (mode.x > tex.b || mode.y > tex.b) continue;
            evaluate(tex, mode, mode.dual ? s.twin : s.flat, s);
            const ModeResult& r = s.mode;
            alignas(64) bool take[lanes];
            for (std::uint32_t l = 0; l < lanes; ++l) {
                take[l] = active[l] && (best_mode[l] < 0 || r.error[l] < best_error[l]);
                if (take[l]) best_error[l] = r.error[l], best_alpha[l] = r.alpha_error[l], best_mode[l] = int(mi);
            }
            const std::uint32_t cells = mode.x * mode.y;
            for (std::uint32_t j = 0; j < cells; ++j)
                for (std::uint32_t l = 0; l < lanes; ++l) {
                    s.best_qc[j][l] = take[l] ? r.qc[j][l] : s.best_qc[j][l];
                    if (mode.dual) s.best_qa[j][l] = take[l] ? r.qa[j][l] : s.best_qa[j][l];
                }
            any = false;
            for (std::uint32_t l = 0; l < lanes; ++l) {
                active[l] = active[l] && !(float(best_error[l]) <= float(n) * 1.5f);
                any = any || active[l];
            }
        }
        for (std::uint32_t l = 0; l < lanes; ++l) {
            if (tex.alpha[l] != alpha) continue;
            const AstcMode& mode = modes[best_mode[l]];
            pack(out[l].words, mode, alpha, mode.dual ? s.twin : s.flat, l, s.best_qc, s.best_qa);
        }
    }

    // Line and spread statistics on the endpoints the block was fitted with.
    alignas(64) float lo[3][lanes], dir[3][lanes], len2[lanes], line[lanes] = {}, sq[lanes] = {}, mean[3][lanes] = {};
    for (std::uint32_t l = 0; l < lanes; ++l) {
        const LaneFit& used = tex.alpha[l] ? s.dual : s.single;
        for (int ch = 0; ch < 3; ++ch) {
            lo[ch][l] = used.lo[ch][l];
            dir[ch][l] = used.hi[ch][l] - used.lo[ch][l];
        }
        len2[l] = std::max(dir[0][l] * dir[0][l] + dir[1][l] * dir[1][l] + dir[2][l] * dir[2][l], 1e-8f);
    }
    for (std::uint32_t t = 0; t < n; ++t)
        for (std::uint32_t l = 0; l < lanes; ++l) {
            float along = 0, v2 = 0;
            for (int ch = 0; ch < 3; ++ch) {
                const float c = tex.c[ch][t][l];
                const float v = c - lo[ch][l];
                along += v * dir[ch][l];
                v2 += v * v;
                sq[l] += c * c;
                mean[ch][l] += c;
            }
            line[l] += std::max(v2 - along * along / len2[l], 0.0f);
        }
    for (std::uint32_t l = 0; l < lanes; ++l) {
        float mean2 = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const float m = mean[ch][l] / float(n);
            mean2 += m * m;
        }
        FirstPass& r = out[l];
        r.error = best_error[l];
        r.record = {float(best_error[l]) / float(n * 5), float(best_alpha[l]), line[l] / float(n * 5),
                    std::max(sq[l] / float(n) - mean2, 0.0f) / 5.0f};
        r.seeds[0] = {s.single.lo[0][l], s.single.lo[1][l], s.single.lo[2][l], s.single.lo[3][l]};
        r.seeds[1] = {s.single.hi[0][l], s.single.hi[1][l], s.single.hi[2][l], s.single.hi[3][l]};
        r.seeds[2] = {s.dual.lo[0][l], s.dual.lo[1][l], s.dual.lo[2][l], s.dual.lo[3][l]};
        r.seeds[3] = {s.dual.hi[0][l], s.dual.hi[1][l], s.dual.hi[2][l], s.dual.hi[3][l]};
        r.marked = marked(r.record, r.error, n);
    }
}

Fit fit_endpoints(const BlockTexels& tex, bool dual) {
    Scratch& s = scratch();
    broadcast(s.texels, tex);
    LaneFit fit;
    fit_endpoints(s.texels, dual, fit);
    Fit out;
    for (int ch = 0; ch < 4; ++ch) out.lo[ch] = fit.lo[ch][0], out.hi[ch] = fit.hi[ch][0];
    return out;
}

Candidate candidate(const BlockTexels& tex, const AstcMode& mode, const Vec4& lo, const Vec4& hi) {
    Scratch& s = scratch();
    broadcast(s.texels, tex);
    LaneFit fit;
    for (int ch = 0; ch < 4; ++ch) std::fill_n(fit.lo[ch], lanes, lo[ch]), std::fill_n(fit.hi[ch], lanes, hi[ch]);
    Prepared& e = mode.dual ? s.twin : s.flat;
    prepare(s.texels, fit, mode.dual, tex.alpha, e);
    evaluate(s.texels, mode, e, s);
    Candidate c;
    pack(c.words, mode, tex.alpha, e, 0, s.mode.qc, s.mode.qa);
    c.error = s.mode.error[0];
    c.alpha_error = s.mode.alpha_error[0];
    for (int ch = 0; ch < 4; ++ch) c.lo[ch] = e.lo[ch][0], c.hi[ch] = e.hi[ch][0];
    const std::uint8_t* levels = levels_of(mode.bits);
    const std::uint32_t cells = mode.x * mode.y;
    const Infill& inf = mapping(mode.x, mode.y, tex.b);
    std::uint8_t unq[max_texels];
    for (std::uint32_t j = 0; j < cells; ++j) unq[j] = levels[s.mode.qc[j][0]];
    infill(inf, unq, tex.count, c.wc);
    if (mode.dual) {
        for (std::uint32_t j = 0; j < cells; ++j) unq[j] = levels[s.mode.qa[j][0]];
        infill(inf, unq, tex.count, c.wa);
    } else {
        std::copy_n(c.wc, tex.count, c.wa);
    }
    return c;
}

FirstPass first_pass(const BlockTexels& tex) {
    Scratch& s = scratch();
    broadcast(s.texels, tex);
    FirstPass out[lanes];
    first_pass(s.texels, out);
    return out[0];
}

bool marked(const AstcBlockError& record, std::uint32_t error, std::uint32_t count) {
    const float limit = std::min(16.0f, std::max(1.0f, record.variance * 0.2f));
    return record.line_error <= limit && float(error) <= float(count) * 320.0f &&
           (float(error) > float(count) * 20.0f || record.alpha_error > 4.0f);
}

// buffer 0 frame, 1 blocks, 2 block errors, 3 AstcParams, 4 selected list (block index and
// first-pass error sum per slot), 5 selected count, 6 seeds; one thread per block.
void fqc_astc_encode(gpu::Invocation& inv) {
    const auto frame = inv.buffer<const std::uint32_t>(0);
    const auto blocks = inv.buffer<std::uint32_t>(1);
    const auto errors = inv.buffer<AstcBlockError>(2);
    const AstcParams p = inv.params<AstcParams>(3);
    const auto selected = inv.buffer<std::uint32_t>(4);
    const auto count = inv.buffer<std::uint32_t>(5);
    const auto seeds = inv.buffer<gpu::float4>(6);
    if ((p.block != 6 && p.block != 8) || p.block != inv.constant_uint(0) || p.width == 0 || p.height == 0) {
        inv.fail("ASTC search needs a footprint of 6 or 8 and a frame");
        return;
    }
    const std::uint64_t m = std::uint64_t{(p.width + p.block - 1) / p.block} * ((p.height + p.block - 1) / p.block);
    // The group's threads run 32 at a time, one block per lane; lanes past the grid or the
    // group repeat a live lane's block and are dropped.
    thread_local LaneTexels tex;
    FirstPass out[lanes];
    const std::uint32_t threads = inv.thread_count();
    const std::uint64_t first = inv.thread_position_in_grid({0, 0, 0}).x;
    for (std::uint32_t from = 0; from < threads; from += lanes) {
        if (first + from >= m) break;
        const std::uint32_t live = static_cast<std::uint32_t>(std::min<std::uint64_t>({lanes, threads - from, m - first - from}));
        std::uint32_t index[lanes];
        for (std::uint32_t l = 0; l < lanes; ++l) index[l] = static_cast<std::uint32_t>(first + from + (l < live ? l : 0));
        gather_lanes(tex, frame, p, index);
        first_pass(tex, out);
        for (std::uint32_t l = 0; l < live; ++l) {
            const FirstPass& r = out[l];
            const std::uint64_t block = index[l];
            for (int k = 0; k < 4; ++k) blocks[block * 4 + k] = r.words[k];
            errors[block] = r.record;
            if (r.marked) {
                const std::uint32_t slot = gpu::atomic_fetch_add_relaxed(count[0], 1u);
                // The exact error sum travels with the block: the normalised float in the
                // record does not always round-trip to it.
                selected[std::uint64_t{slot} * 2] = index[l];
                selected[std::uint64_t{slot} * 2 + 1] = r.error;
                for (int k = 0; k < 4; ++k) seeds[std::uint64_t{slot} * 4 + k] = r.seeds[k];
            }
        }
    }
}

}  // namespace FQ_ASTC_ISA
}  // namespace fqc::astc_program

#if defined(FQ_ASTC_AVX2) && defined(__clang__)
#pragma clang attribute pop
#endif
