#pragma once

// The LDR ASTC encoder program: `fqc_astc_encode` gives every block a quick one-partition
// encoding and marks the blocks a deeper search can still improve, `fqc_astc_dispatch` sizes
// that search, and `fqc_astc_refine` runs it, one 256-thread group per marked block.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "framequill_astc_refine/astc_block_error.hpp"

// The namespace of the kernel build being compiled (see astc_search.hpp).
#ifndef FQ_ASTC_ISA
#define FQ_ASTC_ISA base
#endif

namespace fqc::astc_program {

// Inline parameters of the three kernels; `block` is the footprint, `alpha` the stream's
// alpha depth (0: every texel is opaque).
struct AstcParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t block = 0;
    std::uint32_t alpha = 0;
};

// The program's four texts; the engine puts the mode table in place of the base's marker line
// and appends the other two.
inline constexpr std::string_view mode_table_marker = "// MODE_TABLE";
extern const std::string_view base_text;
extern const std::string_view mode_table_text;
extern const std::string_view search_table_text;
extern const std::string_view search_text;
std::string program_text();

inline constexpr std::uint32_t refine_group_threads = 256;

// Adds the program to the device registry; the engine calls it before compiling, since the
// static linker would drop an unreferenced registrar.
void register_program();

// ---------------------------------------------------------------- shared helpers

inline constexpr std::uint32_t max_texels = 64;

// Weight infill of a gx x gy grid over a b x b block: for each texel four grid indices and
// their coefficients in sixteenths (summing to 16).
struct Infill {
    std::uint8_t index[max_texels][4];
    std::uint8_t coef[max_texels][4];
    // The same taps tap-major, with the coefficients / 16 as floats, so that loops over
    // texels vectorise.
    alignas(64) std::int32_t tap_index[4][max_texels];
    alignas(64) float tap_weight[4][max_texels];
};
// gx, gy in 2..b, b 6 or 8.
const Infill& mapping(std::uint32_t gx, std::uint32_t gy, std::uint32_t b);

inline namespace FQ_ASTC_ISA {

// A texel's channel from 8-bit endpoints and a 0..64 weight, as an LDR decoder produces it.
inline int reconstructed(int lo, int hi, int w) {
    const unsigned sum = unsigned(lo) * 257u * unsigned(64 - w) + unsigned(hi) * 257u * unsigned(w) + 32u;
    return int(sum >> 14);  // floor(floor(sum / 64) / 256)
}

// ORs the low `bits` bits of value into the block from bit `at` upward.
inline void putbits(std::uint32_t block[4], std::uint32_t value, std::uint32_t bits, std::uint32_t at) {
    if (bits == 0) return;
    const std::uint64_t field = std::uint64_t{value & (0xFFFFFFFFu >> (32 - bits))} << (at % 32);
    block[at / 32] |= static_cast<std::uint32_t>(field);
    if (at % 32 + bits > 32) block[at / 32 + 1] |= static_cast<std::uint32_t>(field >> 32);
}

}  // namespace FQ_ASTC_ISA

struct AstcMode {
    std::uint32_t x, y, bits;
    bool dual;
    std::uint32_t mode;
};
extern const std::array<AstcMode, 6> rgb_modes;
extern const std::array<AstcMode, 7> rgba_modes;

// ---------------------------------------------------------------- search tables

struct SearchMode {
    std::uint32_t x, y, q;
    bool dual;
    std::uint32_t mode, cq, weight_bits, grid, taps6, taps8;
};
extern const std::array<SearchMode, 8> search_rgb;
extern const std::array<SearchMode, 8> search_rgba;
extern const std::array<SearchMode, 3> direct_rgb;
extern const std::array<SearchMode, 3> direct_rgba;

inline constexpr std::uint32_t quant_levels = 21;
inline constexpr std::uint32_t search_grids = 6;

// Derived from the ASTC integer-sequence and unquantisation rules when first asked for.
struct SearchTables {
    std::uint8_t btq[quant_levels][2];  // (bits, trit-or-quint radix)
    std::uint8_t weight_unquant[12][32];
    std::uint8_t weight_quant[12][65];
    std::uint8_t color_unquant[17][256];
    std::uint8_t color_quant[17][256];
    std::uint8_t integer_of_trits[243];
    std::uint8_t integer_of_quints[125];
    std::uint16_t adj6[search_grids * 32][16];
    std::uint16_t adj8[search_grids * 32][16];
    std::uint8_t den6[search_grids * 32];
    std::uint8_t den8[search_grids * 32];
    // The decimation rows with their coefficients / 16 as floats, texels in ascending order.
    struct Taps {
        std::uint32_t count;
        std::uint8_t texel[16];
        float coef[16];
    };
    Taps taps6[search_grids][32];
    Taps taps8[search_grids][32];
    // Each row's 1 / max(den / 16, 1e-8), the scale of its decimated sum.
    float inverse6[search_grids][32];
    float inverse8[search_grids][32];
};
const SearchTables& tables();

// Number of values of a level (2 .. 256).
std::uint32_t level_count(std::uint32_t level);

// Integer-sequence encodes `count` values at `level` into the block from bit `at` upward.
void search_ise(std::uint32_t block[4], const std::uint8_t* values, std::uint32_t count, std::uint32_t level,
                std::uint32_t at);

}  // namespace fqc::astc_program
