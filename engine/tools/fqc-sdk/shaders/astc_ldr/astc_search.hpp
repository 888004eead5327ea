#pragma once

#include <array>
#include <cstdint>

#include "shaders/astc_ldr/astc_block.hpp"
#include "framequill_astc_refine/astc_block_error.hpp"
#include "platform/gpu/kernel.hpp"

namespace fqc::astc_program {

using Vec4 = std::array<float, 4>;

struct Fit {
    Vec4 lo, hi;
};

// One mode's encoding of a block: the block, its error sums, and the endpoints and texel
// weights a decoder reconstructs it from.
struct Candidate {
    std::uint32_t words[4] = {};
    std::uint32_t error = 0;
    std::uint32_t alpha_error = 0;
    int lo[4] = {}, hi[4] = {};
    std::uint8_t wc[max_texels] = {}, wa[max_texels] = {};
};

// The first pass over one block: its block, un-normalised error, record, the seeds
// (lo, hi, loa, hia) for the deeper search and whether that search should take it.
struct FirstPass {
    std::uint32_t words[4] = {};
    std::uint32_t error = 0;
    AstcBlockError record;
    gpu::float4 seeds[4];
    bool marked = false;
};

// ---------------------------------------------------------------- the first pass over a SIMD group

inline constexpr std::uint32_t lanes = 32;

// The texels of 32 blocks of one footprint, texel by texel with the blocks side by side.
struct LaneTexels {
    alignas(64) float c[4][max_texels][lanes];
    bool alpha[lanes] = {};
    std::uint32_t b = 8;
    std::uint32_t count = 64;
};

struct LaneFit {
    alignas(64) float lo[4][lanes];
    alignas(64) float hi[4][lanes];
};

// A deeper search's best block, with its error sums; error UINT32_MAX when it found none.
struct SearchResult {
    std::uint32_t error = UINT32_MAX;
    std::uint32_t alpha_error = 0;
    std::uint32_t words[4] = {};
};

// The kernels are compiled twice, for baseline x86-64 and with AVX2 (no FMA and no contraction,
// so both give the same bits); each build's functions live in their own namespace and the
// program registers the one the processor runs.
inline namespace FQ_ASTC_ISA {

// The single-plane fit, or with `dual` the colour fit with alpha spanning its range.
Fit fit_endpoints(const BlockTexels& tex, bool dual);

Candidate candidate(const BlockTexels& tex, const AstcMode& mode, const Vec4& lo, const Vec4& hi);

// Whether the SIMD search should take a block the first pass left with this record and
// un-normalised error.
bool marked(const AstcBlockError& record, std::uint32_t error, std::uint32_t count);

FirstPass first_pass(const BlockTexels& tex);

// Lane l holds block index[l] of the frame, read as `gather` reads one block.
void gather_lanes(LaneTexels& out, const gpu::Span<const std::uint32_t>& frame, const AstcParams& p,
                  const std::uint32_t* index);

void fit_endpoints(const LaneTexels& tex, bool dual, LaneFit& fit);

// The first pass of every lane's block; each lane gets what first_pass gives for its block alone.
void first_pass(const LaneTexels& tex, FirstPass* out);

// One grid row of the search over `iterations` rounds (1 or 2), seeded with lo and hi.
SearchResult grid_search(const BlockTexels& tex, const SearchMode& row, const Vec4& lo, const Vec4& hi, int iterations);

// One weight per texel; grey blocks use luminance endpoints.
SearchResult direct_search(const BlockTexels& tex, const SearchMode& row, const Vec4& lo, const Vec4& hi);

// The threadgroup's work on one marked block: the best of the eight grids and the direct
// candidates whose alpha is acceptable and whose error sum is strictly below the first pass's.
SearchResult refine_block(const BlockTexels& tex, const gpu::float4 seeds[4], std::uint32_t first_error,
                          float first_alpha);

// buffer 0 frame, 1 blocks, 2 block errors, 3 AstcParams, 4 selected list (block index and
// first-pass error sum per slot), 5 seeds; one 256-thread group per selected block.
void fqc_astc_refine(gpu::Invocation& inv);

// buffer 0 frame, 1 blocks, 2 block errors, 3 AstcParams, 4 selected list (block index and
// first-pass error sum per slot), 5 selected count, 6 seeds; one thread per block.
void fqc_astc_encode(gpu::Invocation& inv);

}  // namespace FQ_ASTC_ISA

}  // namespace fqc::astc_program
