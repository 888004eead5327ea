#pragma once

// Blocks side by side, one per vector lane: four in the SSE2 baseline, eight with AVX2, so a
// kernel takes the eight lanes of lanes.hpp in width / vector_lanes steps. Kernels written with
// these types repeat, lane by lane, the scalar arithmetic of one block in the same order, so a
// block's bytes depend neither on its neighbours nor on the build. Only kernel sources include
// this; each is compiled twice (fq_lane_kernels), and without contraction every operation
// rounds the same in both builds.

#include <immintrin.h>

#include <bit>
#include <cstring>
#include <utility>

#include "framequill_lanes/lanes.hpp"

#ifndef FQ_LANES_ISA
#define FQ_LANES_ISA base
#endif

// The AVX2 build raises these helpers with the kernels that use them (clang refuses to pass
// 256-bit vectors to a function built without AVX).
#include "framequill_lanes/avx2_begin.hpp"

namespace fqc::lanes {

inline namespace FQ_LANES_ISA {

#ifdef FQ_LANES_AVX2
inline constexpr int vector_lanes = 8;
#else
// GCC expands comparisons of vectors wider than the machine's lane by lane, in scalars.
inline constexpr int vector_lanes = 4;
#endif
static_assert(width % vector_lanes == 0);

using F = float __attribute__((vector_size(4 * vector_lanes)));
using I = std::int32_t __attribute__((vector_size(4 * vector_lanes)));
using U = std::uint32_t __attribute__((vector_size(4 * vector_lanes)));

#define FQ_LANE_INLINE [[gnu::always_inline]] inline

FQ_LANE_INLINE F splat(float v) { return F{} + v; }
FQ_LANE_INLINE I splat(std::int32_t v) { return I{} + v; }
FQ_LANE_INLINE F load(const float* lanes) {
    F v;
    std::memcpy(&v, lanes, sizeof v);
    return v;
}
FQ_LANE_INLINE I load(const std::int32_t* lanes) {
    I v;
    std::memcpy(&v, lanes, sizeof v);
    return v;
}
FQ_LANE_INLINE void store(F v, float* lanes) { std::memcpy(lanes, &v, sizeof v); }
FQ_LANE_INLINE void store(I v, std::int32_t* lanes) { std::memcpy(lanes, &v, sizeof v); }

// Masks are lanes of all ones (true) or zeros, as vector comparisons give them.
FQ_LANE_INLINE F select(I mask, F a, F b) { return F(((I)a & mask) | ((I)b & ~mask)); }
FQ_LANE_INLINE I select(I mask, I a, I b) { return (a & mask) | (b & ~mask); }
FQ_LANE_INLINE U select(I mask, U a, U b) { return (a & (U)mask) | (b & ~(U)mask); }

// a > b ? a : b and a < b ? a : b, as the machine's max and min instructions give them (they
// differ from std::max and std::min only for NaN, which no kernel meets). SSE2 has no 32-bit
// integer max or min.
#ifdef FQ_LANES_AVX2
FQ_LANE_INLINE F max(F a, F b) { return F(_mm256_max_ps(__m256(a), __m256(b))); }
FQ_LANE_INLINE F min(F a, F b) { return F(_mm256_min_ps(__m256(a), __m256(b))); }
FQ_LANE_INLINE I max(I a, I b) { return I(_mm256_max_epi32(__m256i(a), __m256i(b))); }
FQ_LANE_INLINE I min(I a, I b) { return I(_mm256_min_epi32(__m256i(a), __m256i(b))); }
#else
FQ_LANE_INLINE F max(F a, F b) { return F(_mm_max_ps(__m128(a), __m128(b))); }
FQ_LANE_INLINE F min(F a, F b) { return F(_mm_min_ps(__m128(a), __m128(b))); }
FQ_LANE_INLINE I max(I a, I b) { return select(a > b, a, b); }
FQ_LANE_INLINE I min(I a, I b) { return select(a < b, a, b); }
#endif
FQ_LANE_INLINE F abs(F a) { return F((I)a & 0x7FFFFFFF); }
FQ_LANE_INLINE I abs(I a) {
    const I sign = a >> 31;
    return (a ^ sign) - sign;
}

FQ_LANE_INLINE bool any(I mask) {
    bool set = false;
    for (int l = 0; l < vector_lanes; ++l) set |= mask[l] != 0;
    return set;
}

FQ_LANE_INLINE F to_float(I v) { return __builtin_convertvector(v, F); }
FQ_LANE_INLINE I truncate(F v) { return __builtin_convertvector(v, I); }

// std::round as an integer: halves away from zero. The fraction x - trunc(x) is exact, where
// adding one half before truncating would round 0.49999997 up. x must lie well inside int32.
FQ_LANE_INLINE I round(F x) {
    const I t = truncate(x);
    const F fraction = x - to_float(t);
    // Comparisons give -1 for true.
    return t - (fraction >= 0.5f) + (fraction <= -0.5f);
}

// Column C of the 4 x vector_lanes values in w, in lanes: element 4 l + C for lane l.
template <int C, class Vec, int... Is>
FQ_LANE_INLINE Vec column(const Vec (&w)[4], std::integer_sequence<int, Is...>) {
    const auto lo = __builtin_shufflevector(w[0], w[1], (4 * Is + C)...);
    const auto hi = __builtin_shufflevector(w[2], w[3], (4 * Is + C)...);
    return __builtin_shufflevector(lo, hi, Is..., (Is + vector_lanes / 2)...);
}

// One row of vector_lanes blocks four values wide, as the four columns of a block in lanes.
template <class Vec>
FQ_LANE_INLINE void columns(const Vec (&w)[4], Vec (&out)[4]) {
    constexpr auto half = std::make_integer_sequence<int, vector_lanes / 2>{};
    out[0] = column<0>(w, half);
    out[1] = column<1>(w, half);
    out[2] = column<2>(w, half);
    out[3] = column<3>(w, half);
}

// The 120 pairs (p, q) of 16 pixels with p < q, in the order (0, 1), (0, 2) .. (14, 15), and
// their codes p << 4 | q in every lane, which grow in that order.
struct PairTable {
    std::uint8_t p[120], q[120];
    alignas(32) std::int32_t code[120][vector_lanes];
};
inline constexpr PairTable pair_table = [] {
    PairTable t{};
    int n = 0;
    for (int p = 0; p < 16; ++p)
        for (int q = p + 1; q < 16; ++q, ++n) {
            t.p[n] = static_cast<std::uint8_t>(p);
            t.q[n] = static_cast<std::uint8_t>(q);
            for (int l = 0; l < vector_lanes; ++l) t.code[n][l] = p << 4 | q;
        }
    return t;
}();

// The code of the first pair in pair_table's order whose distance(p, q) is the largest and
// above zero, or 0 (the pair (0, 0)) when none is: the pair a scan keeping each strictly
// greater distance from zero ends on. The pairs are dealt to four such scans in turn, so their
// compares and blends overlap; the first farthest pair is then the smallest code among the
// scans that reach the largest distance.
template <class Distance>
FQ_LANE_INLINE I first_farthest_pair(const Distance& distance) {
    F farthest[4] = {};
    I code[4] = {};
    for (int n = 0; n < 120; n += 4) {
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            const F d = distance(pair_table.p[n + c], pair_table.q[n + c]);
            const I further = d > farthest[c];
            farthest[c] = max(d, farthest[c]);
            code[c] = select(further, load(pair_table.code[n + c]), code[c]);
        }
    }
    const F largest = max(max(farthest[0], farthest[1]), max(farthest[2], farthest[3]));
    I first = splat(255);
    for (int c = 0; c < 4; ++c) first = select(farthest[c] == largest, min(first, code[c]), first);
    return first;
}

template <std::uint32_t D, std::uint32_t Max, std::uint32_t Shift>
FQ_LANE_INLINE I divide(I n) {
    using Div = Divider<D, Max, Shift>;
    static_assert(Div::exact());
    return I(((U)n * Div::magic) >> Shift);
}

// Which of N levels lies nearest v, the first of equally near ones: the smallest
// distance * N + index. Distances stay far below 2^31 / N for the 8- and 12-bit values here.
template <int N>
FQ_LANE_INLINE I nearest_level(I v, const I (&level)[N]) {
    constexpr int bits = std::countr_zero(unsigned(N));
    static_assert(N == 1 << bits);
    I key = abs(v - level[0]) << bits;
    for (int k = 1; k < N; ++k) key = min(key, abs(v - level[k]) << bits | k);
    return key & (N - 1);
}

#undef FQ_LANE_INLINE

}  // namespace FQ_LANES_ISA
}  // namespace fqc::lanes

#include "framequill_lanes/avx2_end.hpp"
