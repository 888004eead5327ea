/*
 * Defines the mode rows the searches walk, and builds on first use the tables the ASTC search
 * reads. For weights, levels 0 to 11 get unquantisation tables and nearest-index quantisation
 * tables over 0..64. For colour endpoints, levels 4 to 20 get the same over 0..255. The trit and
 * quint packings get inverse tables for integer-sequence encoding, and each footprint and grid
 * gets its infill and decimation tables. tables() and mapping() each build their data once into a
 * heap object held by a function-local static, and C++ runs that initialisation once even with
 * concurrent callers. search_ise then uses these tables to write an integer sequence into a
 * 128-bit block through putbits.
 */
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "shaders/astc_ldr/astc_program.hpp"

namespace fqc::astc_program {

const std::array<AstcMode, 6> rgb_modes{{
    {4, 4, 3, false, 83},
    {5, 5, 2, false, 226},
    {6, 6, 1, false, 260},
    {6, 4, 2, false, 322},
    {4, 6, 2, false, 78},
    {7, 7, 1, false, 804},
}};

const std::array<AstcMode, 7> rgba_modes{{
    {4, 4, 2, false, 66},
    {5, 4, 2, false, 194},
    {4, 5, 2, false, 98},
    {6, 6, 1, false, 260},
    {4, 4, 1, true, 1089},
    {5, 4, 1, true, 1217},
    {4, 5, 1, true, 1121},
}};

// refine_block runs one GridSearch per entry and ranks all eight, so each of these arrays must
// hold exactly eight rows.
const std::array<SearchMode, 8> search_rgb{{
    {4, 5, 7, false, 625, 15, 72, 0, 6, 16},
    {5, 4, 7, false, 721, 15, 72, 1, 6, 16},
    {5, 5, 5, false, 243, 14, 75, 2, 4, 12},
    {4, 4, 8, false, 578, 19, 64, 3, 9, 16},
    {4, 6, 6, false, 589, 11, 80, 4, 3, 12},
    {6, 4, 6, false, 833, 11, 80, 5, 3, 12},
    {4, 6, 5, false, 95, 15, 72, 4, 3, 12},
    {6, 4, 5, false, 339, 15, 72, 5, 3, 12},
}};

const std::array<SearchMode, 8> search_rgba{{
    {4, 5, 7, false, 625, 10, 72, 0, 6, 16},
    {5, 4, 7, false, 721, 10, 72, 1, 6, 16},
    {5, 5, 5, false, 243, 9, 75, 2, 4, 12},
    {4, 4, 8, false, 578, 13, 64, 3, 9, 16},
    {4, 4, 2, true, 1090, 13, 64, 3, 9, 16},
    {5, 4, 1, true, 1233, 13, 64, 1, 6, 16},
    {4, 5, 1, true, 1137, 13, 64, 0, 6, 16},
    {4, 4, 1, true, 1105, 17, 52, 3, 9, 16},
}};

// refine_block takes entry 0 for 8x8 footprints, and entries 1 and 2 for 6x6 footprints.
const std::array<SearchMode, 3> direct_rgb{{
    {8, 8, 0, false, 1348, 19, 64, 0, 0, 0},
    {6, 6, 1, false, 276, 20, 58, 0, 0, 0},
    {6, 6, 2, false, 264, 15, 72, 0, 0, 0},
}};

const std::array<SearchMode, 3> direct_rgba{{
    {8, 8, 0, false, 1348, 13, 64, 0, 0, 0},
    {6, 6, 1, false, 276, 16, 58, 0, 0, 0},
    {6, 6, 2, false, 264, 10, 72, 0, 0, 0},
}};

namespace {

// Each level is {bits, radix}. Radix 0 means plain bits, 3 adds a trit and 5 a quint, and the
// level has (radix or 1) << bits values. For example, {1, 3} gives 6 values.
constexpr std::uint8_t level_btq[quant_levels][2] = {
    {1, 0}, {0, 3}, {2, 0}, {0, 5}, {1, 3}, {3, 0}, {1, 5}, {2, 3}, {4, 0}, {2, 5}, {3, 3},
    {5, 0}, {3, 5}, {4, 3}, {6, 0}, {4, 5}, {5, 3}, {7, 0}, {5, 5}, {6, 3}, {8, 0}};

// Indexed by grid number, which build() uses for the taps and inverses that GridSearch looks up
// through row.grid.
constexpr std::uint32_t grid_size[search_grids][2] = {{4, 5}, {5, 4}, {5, 5}, {4, 4}, {4, 6}, {6, 4}};

std::uint32_t bit(std::uint32_t v, std::uint32_t i) { return (v >> i) & 1u; }

// Replicates the low n bits of v to `width` bits, most significant first.
std::uint32_t replicate(std::uint32_t v, std::uint32_t n, std::uint32_t width) {
    // n must be at least 1 or the loop never ends; every radix-0 level has at least one bit.
    // Example: replicate(5, 3, 8) builds 101101101 (365), and the shift by 1 gives 182.
    std::uint32_t out = 0;
    int filled = 0;
    while (filled < static_cast<int>(width)) {
        out = (out << n) | v;
        filled += static_cast<int>(n);
    }
    return out >> (filled - static_cast<int>(width));
}

// The unquantised value (0..64 for weights, 0..255 for colours) of ISE value v at a level.
std::uint32_t unquantise(std::uint32_t level, std::uint32_t v, bool weight) {
    const std::uint32_t bits = level_btq[level][0], radix = level_btq[level][1];
    if (radix == 0) {
        if (!weight) return replicate(v, bits, 8);
        std::uint32_t w = replicate(v, bits, 6);
        // A 6-bit weight reaches at most 63, so values above 32 are raised by one to make the
        // range end at 64.
        return w > 32 ? w + 1 : w;
    }
    // Without plain bits, the digit alone picks evenly spaced weights: trits give 0, 32, 64 and
    // quints give 0, 16, 32, 48, 64.
    if (bits == 0) return v * 64 / (radix - 1);  // QUANT_3 and QUANT_5 weights: evenly spaced
    // m holds the value's plain bits and d its trit or quint digit.
    const std::uint32_t m = v & ((1u << bits) - 1), d = v >> bits;
    const std::uint32_t a = bit(m, 0), b = bit(m, 1), c = bit(m, 2), e = bit(m, 3), f = bit(m, 4), g = bit(m, 5);
    std::uint32_t big_a, big_b, big_c;
    if (weight) {
        big_a = a ? 0x7F : 0;
        if (radix == 3) {
            big_c = bits == 1 ? 50 : bits == 2 ? 23 : 11;
            big_b = bits == 1 ? 0 : bits == 2 ? (b << 6 | b << 2 | b) : (c << 6 | b << 5 | c << 1 | b);
        } else {
            big_c = bits == 1 ? 28 : bits == 2 ? 13 : 6;
            big_b = bits == 1 ? 0 : bits == 2 ? (b << 6 | b << 1 | b) : (c << 6 | b << 5 | c);
        }
        // The digit scaled by big_c plus the bit pattern big_b is complemented when the lowest
        // plain bit is set, and then the two lowest bits are dropped.
        std::uint32_t t = (d * big_c + big_b) ^ big_a;
        t = (big_a & 0x20) | (t >> 2);
        return t > 32 ? t + 1 : t;
    }
    big_a = a ? 0x1FF : 0;
    if (radix == 3) {
        switch (bits) {
            case 1: big_c = 204; big_b = 0; break;
            case 2: big_c = 93; big_b = b << 8 | b << 4 | b << 2 | b << 1; break;
            case 3: big_c = 44; big_b = c << 8 | b << 7 | c << 3 | b << 2 | c << 1 | b; break;
            case 4: big_c = 22; big_b = e << 8 | c << 7 | b << 6 | e << 2 | c << 1 | b; break;
            case 5: big_c = 11; big_b = f << 8 | e << 7 | c << 6 | b << 5 | f << 1 | e; break;
            default: big_c = 5; big_b = g << 8 | f << 7 | e << 6 | c << 5 | b << 4 | g; break;
        }
    } else {
        switch (bits) {
            case 1: big_c = 113; big_b = 0; break;
            case 2: big_c = 54; big_b = b << 8 | b << 3 | b << 2; break;
            case 3: big_c = 26; big_b = c << 8 | b << 7 | c << 2 | b << 1 | c; break;
            case 4: big_c = 13; big_b = e << 8 | c << 7 | b << 6 | e << 1 | c; break;
            default: big_c = 6; big_b = f << 8 | e << 7 | c << 6 | b << 5 | f; break;
        }
    }
    std::uint32_t t = (d * big_c + big_b) ^ big_a;
    return (big_a & 0x80) | (t >> 2);
}

// The ASTC integer-sequence decoding of one trit block value into its five digits.
std::array<std::uint32_t, 5> trits_of(std::uint32_t t) {
    std::uint32_t c, t4, t3, t2, t1, t0;
    // Decodes an 8-bit packed trit value into five digits of 0..2, lowest first.
    if (((t >> 2) & 7) == 7) {
        c = ((t >> 5) & 7) << 2 | (t & 3);
        t4 = 2;
        t3 = 2;
    } else {
        c = t & 0x1F;
        if (((t >> 5) & 3) == 3) {
            t4 = 2;
            t3 = bit(t, 7);
        } else {
            t4 = bit(t, 7);
            t3 = (t >> 5) & 3;
        }
    }
    if ((c & 3) == 3) {
        t2 = 2;
        t1 = bit(c, 4);
        t0 = bit(c, 3) << 1 | (bit(c, 2) & ~bit(c, 3) & 1u);
    } else if (((c >> 2) & 3) == 3) {
        t2 = 2;
        t1 = 2;
        t0 = c & 3;
    } else {
        t2 = bit(c, 4);
        t1 = (c >> 2) & 3;
        t0 = bit(c, 1) << 1 | (bit(c, 0) & ~bit(c, 1) & 1u);
    }
    return {t0, t1, t2, t3, t4};
}

// Decodes a 7-bit packed quint value into three digits of 0..4, lowest first.
std::array<std::uint32_t, 3> quints_of(std::uint32_t q) {
    std::uint32_t q0, q1, q2;
    if (((q >> 1) & 3) == 3 && ((q >> 5) & 3) == 0) {
        q2 = bit(q, 0) << 2 | (bit(q, 4) & ~bit(q, 0) & 1u) << 1 | (bit(q, 3) & ~bit(q, 0) & 1u);
        q1 = 4;
        q0 = 4;
    } else {
        std::uint32_t c;
        if (((q >> 1) & 3) == 3) {
            q2 = 4;
            c = ((q >> 3) & 3) << 3 | ((~q >> 5) & 3) << 1 | bit(q, 0);
        } else {
            q2 = (q >> 5) & 3;
            c = q & 0x1F;
        }
        if ((c & 7) == 5) {
            q1 = 4;
            q0 = (c >> 3) & 3;
        } else {
            q1 = (c >> 3) & 3;
            q0 = c & 7;
        }
    }
    return {q0, q1, q2};
}

void build(SearchTables& t) {
    for (std::uint32_t l = 0; l < quant_levels; ++l) {
        t.btq[l][0] = level_btq[l][0];
        t.btq[l][1] = level_btq[l][1];
    }
    // Indices at or above a level's value count decode as 0. Quantisation picks the nearest
    // decoded value, and the strict `<` sends ties to the lower index.
    for (std::uint32_t l = 0; l < 12; ++l) {
        const std::uint32_t n = level_count(l);
        for (std::uint32_t v = 0; v < 32; ++v) t.weight_unquant[l][v] = v < n ? std::uint8_t(unquantise(l, v, true)) : 0;
        for (int w = 0; w <= 64; ++w) {
            std::uint32_t best = 0;
            int best_d = 1 << 20;
            for (std::uint32_t v = 0; v < n; ++v) {
                const int d = std::abs(int(t.weight_unquant[l][v]) - w);
                if (d < best_d) best_d = d, best = v;
            }
            t.weight_quant[l][w] = std::uint8_t(best);
        }
    }
    // Colour row r serves level r + 4, which quantise_endpoints undoes with level - 4.
    for (std::uint32_t row = 0; row < 17; ++row) {
        const std::uint32_t l = row + 4, n = level_count(l);
        for (std::uint32_t v = 0; v < 256; ++v) t.color_unquant[row][v] = v < n ? std::uint8_t(unquantise(l, v, false)) : 0;
        for (int c = 0; c < 256; ++c) {
            std::uint32_t best = 0;
            int best_d = 1 << 20;
            for (std::uint32_t v = 0; v < n; ++v) {
                const int d = std::abs(int(t.color_unquant[row][v]) - c);
                if (d < best_d) best_d = d, best = v;
            }
            t.color_quant[row][c] = std::uint8_t(best);
        }
    }
    // Ascending order keeps the largest value among those decoding to the same digits.
    for (std::uint32_t v = 0; v < 256; ++v) {
        const auto d = trits_of(v);
        // Digits are combined with d[0] least significant, the same order search_ise uses to build
        // its lookup index.
        t.integer_of_trits[d[0] + 3 * d[1] + 9 * d[2] + 27 * d[3] + 81 * d[4]] = std::uint8_t(v);
    }
    for (std::uint32_t v = 0; v < 128; ++v) {
        const auto d = quints_of(v);
        t.integer_of_quints[d[0] + 5 * d[1] + 25 * d[2]] = std::uint8_t(v);
    }
    // For each footprint and grid cell, this collects the texels whose infill draws on that cell.
    // Each entry packs coefficient << 6 | texel, since texels fit in 6 bits. At most 16 entries
    // are stored, but sum counts them all.
    for (std::uint32_t b : {6u, 8u}) {
        auto& adj = b == 6 ? t.adj6 : t.adj8;
        auto& den = b == 6 ? t.den6 : t.den8;
        for (std::uint32_t grid = 0; grid < search_grids; ++grid) {
            const std::uint32_t gx = grid_size[grid][0], gy = grid_size[grid][1];
            const Infill& inf = mapping(gx, gy, b);
            for (std::uint32_t g = 0; g < 32; ++g) {
                const std::uint32_t row = grid * 32 + g;
                std::uint32_t n = 0, sum = 0;
                for (std::uint32_t j = 0; j < 16; ++j) adj[row][j] = 0;
                if (g < gx * gy)
                    for (std::uint32_t texel = 0; texel < b * b; ++texel) {
                        std::uint32_t c = 0;
                        for (int k = 0; k < 4; ++k)
                            if (inf.index[texel][k] == g) c += inf.coef[texel][k];
                        if (c == 0) continue;
                        if (n < 16) adj[row][n] = std::uint16_t(c << 6 | texel);
                        ++n;
                        sum += c;
                    }
                den[row] = std::uint8_t(sum);
                (b == 6 ? t.inverse6 : t.inverse8)[grid][g] = 1.0f / std::max(float(den[row]) / 16.0f, 1e-8f);
                auto& taps = (b == 6 ? t.taps6 : t.taps8)[grid][g];
                taps.count = 0;
                // Taps end at the first zero entry. A stored entry is never zero because its
                // coefficient is nonzero.
                for (std::uint32_t k = 0; k < 16 && adj[row][k]; ++k, ++taps.count) {
                    taps.texel[k] = std::uint8_t(adj[row][k] & 63);
                    taps.coef[k] = float(adj[row][k] >> 6) / 16.0f;
                }
            }
        }
    }
}

struct InfillSet {
    Infill sets[2][7][7];  // [b == 8][gx - 2][gy - 2]
};

void build_infill(InfillSet& s) {
    for (std::uint32_t bi = 0; bi < 2; ++bi) {
        const std::uint32_t b = bi ? 8 : 6;
        // scale is 1024 / (b - 1) rounded: 146 for 8x8 and 205 for 6x6.
        const std::uint32_t scale = (1024 + b / 2) / (b - 1);
        for (std::uint32_t gx = 2; gx <= 8; ++gx)
            for (std::uint32_t gy = 2; gy <= 8; ++gy) {
                Infill& inf = s.sets[bi][gx - 2][gy - 2];
                const std::uint32_t cap = gx * gy - 1;
                for (std::uint32_t texel = 0; texel < max_texels; ++texel) {
                    const std::uint32_t x = texel % b, y = texel / b;
                    // Texels past b*b exist only as padding up to max_texels and get zero taps.
                    if (texel >= b * b) {
                        for (int k = 0; k < 4; ++k) {
                            inf.index[texel][k] = 0, inf.coef[texel][k] = 0;
                            inf.tap_index[k][texel] = 0, inf.tap_weight[k][texel] = 0;
                        }
                        continue;
                    }
                    // The grid position in 16ths: the top 4 bits pick the cell and the low 4 give
                    // the fraction. Example: b=8, gx=4, x=1 gives (438 + 32) >> 6 = 7, which is
                    // cell 0 with fraction 7. x=7 gives 48, which is cell 3 with fraction 0.
                    const std::uint32_t xx = (scale * x * (gx - 1) + 32) >> 6;
                    const std::uint32_t yy = (scale * y * (gy - 1) + 32) >> 6;
                    const std::uint32_t fx = xx & 15, fy = yy & 15;
                    const std::uint32_t base = (xx >> 4) + (yy >> 4) * gx;
                    const std::uint32_t c3 = (fx * fy + 8) >> 4;
                    const std::uint32_t idx[4] = {base, base + 1, base + gx, base + gx + 1};
                    // Bilinear coefficients that always sum to 16.
                    const std::uint32_t coef[4] = {16 - fx - fy + c3, fx - c3, fy - c3, c3};
                    for (int k = 0; k < 4; ++k) {
                        // On the last row or column, the neighbours past the grid have coefficient
                        // 0. Clamping to the last cell keeps their index inside the grid.
                        inf.index[texel][k] = std::uint8_t(std::min(idx[k], cap));
                        inf.coef[texel][k] = std::uint8_t(coef[k]);
                        inf.tap_index[k][texel] = inf.index[texel][k];
                        inf.tap_weight[k][texel] = float(coef[k]) / 16.0f;
                    }
                }
            }
    }
}

}  // namespace

std::uint32_t level_count(std::uint32_t level) {
    const std::uint32_t bits = level_btq[level][0], radix = level_btq[level][1];
    // Example: {2, 5} gives 5 << 2 = 20 values, and {4, 0} gives 16.
    return (radix ? radix : 1u) << bits;
}

const Infill& mapping(std::uint32_t gx, std::uint32_t gy, std::uint32_t b) {
    static const InfillSet* set = [] {
        auto* s = new InfillSet;
        build_infill(*s);
        return s;
    }();
    // gx and gy must lie in 2..8. Any b other than 8 selects the 6x6 set.
    return set->sets[b == 8 ? 1 : 0][gx - 2][gy - 2];
}

const SearchTables& tables() {
    static const SearchTables* t = [] {
        auto* built = new SearchTables;
        build(*built);
        return built;
    }();
    return *t;
}

void search_ise(std::uint32_t block[4], const std::uint8_t* values, std::uint32_t count, std::uint32_t level,
                std::uint32_t at) {
    const SearchTables& t = tables();
    const std::uint32_t bits = t.btq[level][0], radix = t.btq[level][1];
    if (radix == 0) {
        // Plain levels write each value's bits one after another from `at`.
        for (std::uint32_t i = 0; i < count; ++i, at += bits) putbits(block, values[i], bits, at);
        return;
    }
    // Trit levels pack five values per group and quint levels three. Each value's plain bits are
    // followed by its share of the packed group value: 2, 2, 1, 2, 1 of the 8 trit bits, or 3, 2,
    // 2 of the 7 quint bits.
    const std::uint32_t group = radix == 3 ? 5 : 3;
    static constexpr std::uint32_t trit_take[5] = {2, 2, 1, 2, 1}, trit_from[5] = {0, 2, 4, 5, 7};
    static constexpr std::uint32_t quint_take[3] = {3, 2, 2}, quint_from[3] = {0, 3, 5};
    for (std::uint32_t first = 0; first < count; first += group) {
        const std::uint32_t n = std::min(group, count - first);
        std::uint32_t index = 0;  // a short last group's missing digits count as 0
        // Digits are read from the last value down, so the first value ends up least significant,
        // matching the index built in build().
        for (std::uint32_t j = n; j-- > 0;) index = index * radix + (values[first + j] >> bits);
        const std::uint32_t packed = radix == 3 ? t.integer_of_trits[index] : t.integer_of_quints[index];
        for (std::uint32_t j = 0; j < n; ++j) {
            putbits(block, values[first + j] & ((1u << bits) - 1), bits, at);
            at += bits;
            const std::uint32_t take = radix == 3 ? trit_take[j] : quint_take[j];
            const std::uint32_t from = radix == 3 ? trit_from[j] : quint_from[j];
            putbits(block, (packed >> from) & ((1u << take) - 1), take, at);
            at += take;
        }
    }
}

}  // namespace fqc::astc_program
