// Each kernel repeats, lane by lane, the arithmetic of one block in the order the block's bytes
// were first defined by, so every lane gives the bytes a lone block would.

#include "framequill_notch_packet/notch_lanes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "framequill_lanes/lane_vectors.hpp"

#include "framequill_lanes/avx2_begin.hpp"

namespace fqc::notch {
namespace FQ_LANES_ISA {
namespace {

using lanes::F;
using lanes::I;
using lanes::load;
using lanes::select;
using lanes::splat;
using lanes::store;
constexpr int V = lanes::vector_lanes;

using Samples = std::uint16_t __attribute__((vector_size(4 * V)));  // two channels of V pixels

// Channel C of V interleaved RGBA16 pixels, in lanes.
template <int C, int... Is>
[[gnu::always_inline]] inline F channel(const Samples& lo, const Samples& hi, std::integer_sequence<int, Is...>) {
    const auto values = __builtin_shufflevector(lo, hi, (4 * Is + C)...);
    return lanes::to_float(__builtin_convertvector(values, I)) / 65535.0f;
}

// V pixels, of which the first `valid` are read and stored.
void convert_part(const std::uint16_t* rgba, int valid, float* y_out, float* cb_out, float* cr_out) {
    alignas(32) std::uint16_t padded[4 * V] = {};
    if (valid < V) {
        std::copy_n(rgba, 4 * valid, padded);
        rgba = padded;
    }
    Samples lo, hi;
    std::memcpy(&lo, rgba, sizeof lo);
    std::memcpy(&hi, rgba + 2 * V, sizeof hi);
    constexpr auto pixels = std::make_integer_sequence<int, V>{};
    const F r = channel<0>(lo, hi, pixels), g = channel<1>(lo, hi, pixels), b = channel<2>(lo, hi, pixels);
    const F y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    const F planes[3] = {4095.0f * y, (b - y) / 1.8556f * 4095.0f + 2048.0f, (r - y) / 1.5748f * 4095.0f + 2048.0f};
    float* const out[3] = {y_out, cb_out, cr_out};
    for (int k = 0; k < 3; ++k)
        if (valid == V)
            store(planes[k], out[k]);
        else
            std::memcpy(out[k], &planes[k], sizeof(float) * static_cast<std::size_t>(valid));
}

void convert(const std::uint16_t* rgba, std::size_t count, float* y, float* cb, float* cr) {
    for (std::size_t i = 0; i < count; i += V) {
        const int valid = static_cast<int>(std::min<std::size_t>(V, count - i));
        convert_part(rgba + 4 * i, valid, y + i, cb + i, cr + i);
    }
}

void gather(const float* origin, std::size_t stride, lanes::Area& out) {
    for (int o = 0; o < lanes::width; o += V)
        for (int row = 0; row < 4; ++row) {
            F w[4], column[4];
            for (int i = 0; i < 4; ++i) w[i] = load(origin + row * stride + 4 * o + V * i);
            lanes::columns(w, column);
            for (int c = 0; c < 4; ++c) store(column[c], out[4 * row + c] + o);
        }
}

// Lanes o .. o + V - 1 of the arrays.
void luma_part(const lanes::Area& luma, LumaBlock (&out)[lanes::width], int o) {
    I value[16];
    for (int j = 0; j < 16; ++j)
        value[j] = lanes::min(lanes::max(lanes::round(load(luma[j] + o)), splat(0)), splat(4095));
    I y_min = value[0], y_max = value[0];
    for (int j = 1; j < 16; ++j) y_min = lanes::min(y_min, value[j]), y_max = lanes::max(y_max, value[j]);
    const I d = y_max - y_min;

    // The decoder's levels, so each pixel lands on what will actually be shown.
    I level[16];
    I scaled = splat(14);  // d * i + 14
    for (int i = 0; i < 16; ++i, scaled += d) level[i] = y_min + lanes::divide<15, 4095 * 15 + 14, 20>(scaled);

    alignas(32) std::int32_t best_of[16][V];
    for (int j = 0; j < 16; ++j) store(lanes::nearest_level(value[j], level), best_of[j]);
    for (int l = 0; l < V; ++l) {
        LumaBlock& block = out[o + l];
        block.control =
            static_cast<std::uint32_t>(y_min[l]) | static_cast<std::uint32_t>(y_max[l]) << 12 | 0xFFu << 24;
        block.indices = 0;
        for (int j = 0; j < 16; ++j) block.indices |= static_cast<std::uint64_t>(best_of[j][l]) << (4 * j);
    }
}

[[gnu::always_inline]] inline I quantise_endpoint(F value) {
    return lanes::min(lanes::max(lanes::round(value * 0.0625f), splat(0)), splat(255));
}

// expand_endpoint of each lane.
[[gnu::always_inline]] inline I expand(I e) { return (e << 4) + (e & 15); }

void chroma_part(const lanes::Area& cb_in, const lanes::Area& cr_in, ChromaSubBlock (&out)[lanes::width], int o) {
    F cb[16], cr[16];
    for (int j = 0; j < 16; ++j) cb[j] = load(cb_in[j] + o), cr[j] = load(cr_in[j] + o);

    // The first farthest pair in pixel order. The distance is symmetric and zero from a pixel
    // to itself, so after the first pair (0, 0) only pairs (p, q) with p < q can be further.
    const I pair = lanes::first_farthest_pair([&](int p, int q) {
        const F du = cb[p] - cb[q], dv = cr[p] - cr[q];
        return du * du + dv * dv;
    });
    alignas(32) float ends[4][V];
    for (int l = 0; l < V; ++l) {
        const int first = pair[l] >> 4, second = pair[l] & 15;
        ends[0][l] = cb_in[first][o + l], ends[1][l] = cr_in[first][o + l];
        ends[2][l] = cb_in[second][o + l], ends[3][l] = cr_in[second][o + l];
    }
    I endpoint[4];
    for (int e = 0; e < 4; ++e) endpoint[e] = quantise_endpoint(load(ends[e]));
    const I u0 = expand(endpoint[0]), v0 = expand(endpoint[1]);
    const I du = expand(endpoint[2]) - u0, dv = expand(endpoint[3]) - v0;
    F cand_u[4], cand_v[4];
    I step_u = splat(0), step_v = splat(0);  // (u1 - u0) * k, (v1 - v0) * k
    for (int k = 0; k < 4; ++k, step_u += du, step_v += dv) {
        cand_u[k] = lanes::to_float(u0) + lanes::to_float(step_u + 2) / 3.0f;
        cand_v[k] = lanes::to_float(v0) + lanes::to_float(step_v + 2) / 3.0f;
    }

    const I entry[4] = {splat(0), splat(1), splat(2), splat(3)};
    lanes::U indices{};
    for (int j = 0; j < 16; ++j) {
        F pick_distance;
        I pick = entry[0];
        for (int k = 0; k < 4; ++k) {
            const F eu = cb[j] - cand_u[k], ev = cr[j] - cand_v[k];
            const F distance = eu * eu + ev * ev;
            if (k == 0) {
                pick_distance = distance;
                continue;
            }
            const I closer = distance < pick_distance;
            pick_distance = lanes::min(distance, pick_distance);
            pick = select(closer, entry[k], pick);
        }
        indices |= lanes::U(pick) << (2 * j);
    }
    for (int l = 0; l < V; ++l) {
        ChromaSubBlock& block = out[o + l];
        for (int e = 0; e < 4; ++e) block.endpoints[e] = static_cast<std::uint8_t>(endpoint[e][l]);
        block.indices = indices[l];
    }
}

void luma(const lanes::Area& values, LumaBlock (&out)[lanes::width]) {
    for (int o = 0; o < lanes::width; o += V) luma_part(values, out, o);
}

void chroma(const lanes::Area& cb, const lanes::Area& cr, ChromaSubBlock (&out)[lanes::width]) {
    for (int o = 0; o < lanes::width; o += V) chroma_part(cb, cr, out, o);
}

}  // namespace

extern const NotchKernels notch_kernels;
const NotchKernels notch_kernels{convert, gather, luma, chroma};

}  // namespace FQ_LANES_ISA
}  // namespace fqc::notch

#include "framequill_lanes/avx2_end.hpp"
