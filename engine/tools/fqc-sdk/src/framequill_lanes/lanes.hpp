#pragma once

// Eight blocks side by side, one per lane: what kernels (lane_vectors.hpp) and their callers
// share.

#include <cstdint>

namespace fqc::lanes {

inline constexpr int width = 8;

// Whether this processor runs the AVX2 builds of the kernels.
inline bool has_avx2() { return __builtin_cpu_supports("avx2"); }

// One 4x4 block per lane: value j of lane l is pixel j of block l. Kernel entry points take
// these plain arrays, so no vector type crosses a call between builds.
using Area = float[16][width];
using IntArea = std::int32_t[16][width];

// floor(n / D) as (n * magic) >> Shift, checked at compile time for every n up to Max: a
// vector division by a constant would otherwise be done lane by lane.
template <std::uint32_t D, std::uint32_t Max, std::uint32_t Shift>
struct Divider {
    static constexpr std::uint32_t magic = static_cast<std::uint32_t>(((std::uint64_t{1} << Shift) + D - 1) / D);
    static constexpr bool exact() {
        if (std::uint64_t{Max} * magic >= (std::uint64_t{1} << 32)) return false;
        for (std::uint32_t n = 0; n <= Max; ++n)
            if ((std::uint64_t{n} * magic) >> Shift != n / D) return false;
        return true;
    }
};

}  // namespace fqc::lanes
