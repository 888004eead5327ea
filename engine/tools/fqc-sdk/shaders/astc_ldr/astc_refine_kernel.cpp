/*
 * Refines ASTC LDR blocks that a first pass selected, one selected block per invocation group. For
 * each block it gathers the texels, runs eight grid searches and up to two full-resolution direct
 * searches, and keeps the lowest error sum that passes the alpha check and beats the first pass.
 * Every round of either search follows the same steps: quantise the float endpoints, project the
 * texels onto them to get ideal weights, quantise the weights, measure the error, then refit the
 * endpoints from those weights for the next round. GridSearch and DirectSearch keep only their
 * best round's sums, endpoints and weight indices, and pack a block only when best() is called, so
 * refine_block packs just the winner. The block and its error record are overwritten only when a
 * winner exists.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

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

// Same value as SearchResult's default error, so a default-built result means none was found, and
// any real error compares below it with `<`.
constexpr std::uint32_t no_result = UINT32_MAX;

// The endpoints of one channel set, quantised: ISE indices and the values they decode to.
struct Endpoints {
    int lo[4], hi[4];           // unquantised values 0..255
    std::uint8_t qlo[4], qhi[4];  // ISE indices
};

Endpoints quantise_endpoints(const Vec4& flo, const Vec4& fhi, std::uint32_t level, bool alpha, bool grey) {
    const SearchTables& t = tables();
    Vec4 a = flo, b = fhi;
    // Grey mode gives R, G and B one shared mean per endpoint, so the packed luminance value
    // stands for all three.
    if (grey) {
        const float ma = (a[0] + a[1] + a[2]) / 3.0f, mb = (b[0] + b[1] + b[2]) / 3.0f;
        a[0] = a[1] = a[2] = ma;
        b[0] = b[1] = b[2] = mb;
    }
    Endpoints e;
    // Colour tables start at quantisation level 4: table row r serves level r + 4.
    const std::uint32_t row = level - 4;
    for (int ch = 0; ch < 4; ++ch) {
        const int va = channel_value(a[ch]);
        const int vb = channel_value(b[ch]);
        e.qlo[ch] = t.color_quant[row][va];
        e.qhi[ch] = t.color_quant[row][vb];
        e.lo[ch] = t.color_unquant[row][e.qlo[ch]];
        e.hi[ch] = t.color_unquant[row][e.qhi[ch]];
    }
    // Without alpha, both alpha endpoints take the index whose decoded value is nearest 255, so
    // alpha decodes as opaque whatever the texels held.
    if (!alpha) {
        const std::uint8_t q255 = t.color_quant[row][255];
        e.qlo[3] = e.qhi[3] = q255;
        e.lo[3] = e.hi[3] = t.color_unquant[row][q255];
    }
    // After quantisation, lo is the endpoint with the smaller decoded RGB sum. Decoded values and
    // ISE indices are swapped together so they stay paired.
    if (e.lo[0] + e.lo[1] + e.lo[2] > e.hi[0] + e.hi[1] + e.hi[2]) {
        std::swap(e.lo, e.hi);
        std::swap(e.qlo, e.qhi);
    }
    return e;
}

// Ideal 0..64 weights of every texel against the endpoints: colour along the endpoint axis
// with `metric`, and with `dual` the alpha weights on their own.
void ideal_weights(const BlockTexels& tex, const Endpoints& e, bool dual, float* ideal, float* ideal_a) {
    // d is the per-channel endpoint difference. With dual, the alpha metric of 0 removes alpha
    // from the colour projection, because alpha gets its own plane below. Single-plane alpha
    // counts twice. Example: lo=(0,0,0,255), hi=(100,100,100,255), texel (50,50,50,255) gives
    // s=15000, divisor=30000, and a weight of 32.
    const float d[4] = {float(e.hi[0] - e.lo[0]), float(e.hi[1] - e.lo[1]), float(e.hi[2] - e.lo[2]),
                        float(e.hi[3] - e.lo[3])};
    const float metric[4] = {1, 1, 1, dual ? 0.0f : 2.0f};
    const float divisor =
        std::max(d[0] * d[0] * metric[0] + d[1] * d[1] * metric[1] + d[2] * d[2] * metric[2] + d[3] * d[3] * metric[3], 1e-8f);
    for (std::uint32_t t = 0; t < tex.count; ++t) {
        float s = 0;
        for (int ch = 0; ch < 4; ++ch) s += (tex.c[ch][t] - float(e.lo[ch])) * d[ch] * metric[ch];
        ideal[t] = std::clamp(s / divisor * 64.0f, 0.0f, 64.0f);
    }
    if (!dual) return;
    // Alpha endpoints that are equal give every texel an alpha weight of 0 instead of dividing by
    // zero.
    const bool spread = std::fabs(d[3]) > 1e-6f;
    for (std::uint32_t t = 0; t < tex.count; ++t)
        ideal_a[t] = spread ? std::clamp((tex.c[3][t] - float(e.lo[3])) / d[3] * 64.0f, 0.0f, 64.0f) : 0.0f;
}

// Least-squares endpoints for texel weights w/64: channels whose system is degenerate keep
// their previous values. `wa` gives the alpha channel's weights.
void refit(const BlockTexels& tex, const std::uint8_t* wc, const std::uint8_t* wa, Vec4& lo, Vec4& hi) {
    // The four channels' sums run side by side, each in texel order.
    float aa[4] = {}, ab[4] = {}, bb[4] = {}, ax[4] = {}, bx[4] = {};
    // Each texel is modelled as x ≈ a*lo + b*hi with b = w/64 and a = 1 - b. These sums are the
    // 2x2 normal equations, solved per channel by Cramer's rule below.
    for (std::uint32_t t = 0; t < tex.count; ++t)
        for (int ch = 0; ch < 4; ++ch) {
            // Single-plane callers pass the same array for wc and wa, so alpha then shares the
            // colour weights.
            const float b = float((ch == 3 ? wa : wc)[t]) / 64.0f, a = 1.0f - b, x = tex.c[ch][t];
            aa[ch] += a * a;
            ab[ch] += a * b;
            bb[ch] += b * b;
            ax[ch] += a * x;
            bx[ch] += b * x;
        }
    for (int ch = 0; ch < 4; ++ch) {
        const float det = aa[ch] * bb[ch] - ab[ch] * ab[ch];
        // When every texel has the same weight (all 0, say, making bb and ab 0), det is 0 and the
        // channel keeps its incoming endpoints.
        if (det > 1e-5f) {
            lo[ch] = (ax[ch] * bb[ch] - bx[ch] * ab[ch]) / det;
            hi[ch] = (bx[ch] * aa[ch] - ax[ch] * ab[ch]) / det;
        }
    }
}

// Colour endpoint values in block order: R lo, R hi, G lo, G hi, B lo, B hi (A lo, A hi).
void pack(SearchResult& r, const SearchMode& row, std::uint32_t cem, const std::uint8_t* endpoint_values,
          std::uint32_t endpoint_count, std::uint32_t endpoint_level, const std::uint8_t* weights,
          std::uint32_t weight_count) {
    // Starts from an all-zero block, so every field not written below, including bits 11 and 12,
    // stays 0.
    std::memset(r.words, 0, sizeof r.words);
    putbits(r.words, row.mode, 11, 0);
    putbits(r.words, cem, 4, 13);
    // Endpoint ISE values start at bit 17, directly after the 4-bit cem field at 13.
    search_ise(r.words, endpoint_values, endpoint_count, endpoint_level, 17);
    std::uint32_t scratch[4] = {};
    // Weights are first encoded from bit 0 of a scratch block. The loop below copies scratch bit b
    // to block bit 127 - b, so the weight stream runs downward from the top bit. With dual, the
    // two bits just below it are set to 3.
    search_ise(scratch, weights, weight_count, row.q, 0);
    for (std::uint32_t b = 0; b < row.weight_bits; ++b)
        if ((scratch[b / 32] >> (b % 32)) & 1u) putbits(r.words, 1, 1, 127 - b);
    if (row.dual) putbits(r.words, 3, 2, 128 - row.weight_bits - 2);
}

void pack_colour(SearchResult& r, const SearchMode& row, const Endpoints& e, bool alpha, const std::uint8_t* weights,
                 std::uint32_t weight_count) {
    // Interleaved lo/hi per channel, as pack expects. Without alpha only the first six are used.
    const std::uint8_t values[8] = {e.qlo[0], e.qhi[0], e.qlo[1], e.qhi[1], e.qlo[2], e.qhi[2], e.qlo[3], e.qhi[3]};
    pack(r, row, alpha ? 12u : 8u, values, alpha ? 8 : 6, row.cq, weights, weight_count);
}

// One grid's search: decimated weight fitting, and optionally a second round after a
// least-squares refit of the endpoints.
class GridSearch {
public:
    // tex and row are held by reference and must outlive the search. inf_ refers to the table
    // built once by mapping().
    GridSearch(const BlockTexels& tex, const SearchMode& row, const Vec4& lo, const Vec4& hi)
        : tex_(tex), row_(row), lo_(lo), hi_(hi), inf_(mapping(row.x, row.y, tex.b)) {}

    void iterate() {
        // The first round uses the seed endpoints. Later rounds refit them from the previous
        // round's infilled texel weights.
        if (iterations_ > 0) refit(tex_, wc_, row_.dual ? wa_ : wc_, lo_, hi_);
        const Endpoints e = quantise_endpoints(lo_, hi_, row_.cq, tex_.alpha, false);
        alignas(64) float ideal[max_texels], ideal_a[max_texels];
        ideal_weights(tex_, e, row_.dual, ideal, ideal_a);
        const std::uint32_t cells = row_.x * row_.y;
        // Grid rows here have at most 32 cells, matching the 32 tap rows per grid in the tables.
        std::uint8_t qc[32], qa[32];
        fit(ideal, qc);
        if (row_.dual) fit(ideal_a, qa);
        const SearchTables& t = tables();
        std::uint8_t unq[32];
        // Grid indices are decoded to 0..64 and then infilled to one weight per texel, the way a
        // decoder would rebuild them.
        for (std::uint32_t j = 0; j < cells; ++j) unq[j] = t.weight_unquant[row_.q][qc[j]];
        infill(inf_, unq, tex_.count, wc_);
        if (row_.dual) {
            for (std::uint32_t j = 0; j < cells; ++j) unq[j] = t.weight_unquant[row_.q][qa[j]];
            infill(inf_, unq, tex_.count, wa_);
        }
        const Measured m = measure(tex_, e.lo, e.hi, wc_, row_.dual ? wa_ : wc_);
        ++iterations_;
        last_error_ = m.error;
        // Only a strict improvement replaces the best, so a tie keeps the earlier round. The first
        // measured round is always taken because best_ starts at no_result.
        if (best_.error != no_result && m.error >= best_.error) return;
        best_.error = m.error;
        best_.alpha_error = m.alpha_error;
        // Packing waits for the last round: only the best round's values are kept.
        best_endpoints_ = e;
        // Dual weights are interleaved per cell, colour then alpha.
        const std::uint32_t planes = row_.dual ? 2 : 1;
        for (std::uint32_t j = 0; j < cells; ++j) {
            best_weights_[j * planes] = qc[j];
            if (row_.dual) best_weights_[j * planes + 1] = qa[j];
        }
    }

    // The latest round's error even when it did not improve on the best; refine_block ranks the
    // groups by it after round one.
    std::uint32_t last_error() const { return last_error_; }
    // The best round's error sums; its block is packed by best().
    const SearchResult& best_sums() const { return best_; }
    SearchResult best() const {
        SearchResult r = best_;
        if (r.error != no_result)
            pack_colour(r, row_, best_endpoints_, tex_.alpha, best_weights_, row_.x * row_.y * (row_.dual ? 2 : 1));
        return r;
    }

private:
    // Grid weights from ideal texel weights: the decimated average, two correction passes,
    // then the nearest weight level.
    void fit(const float* ideal, std::uint8_t* quantised) const {
        const SearchTables& t = tables();
        const std::uint32_t cells = row_.x * row_.y;
        // Taps and inverses are chosen by footprint (6 or 8) and by the row's grid number.
        const auto& taps = (tex_.b == 6 ? t.taps6 : t.taps8)[row_.grid];
        const float* inverse = (tex_.b == 6 ? t.inverse6 : t.inverse8)[row_.grid];
        alignas(64) float grid[32];
        decimate(taps, ideal, grid);
        // inverse[j] is 16 divided by the sum of cell j's tap coefficients, so this turns each
        // decimated sum into a weighted average of the ideal weights over the cell's footprint.
        for (std::uint32_t j = 0; j < 32; ++j) grid[j] *= inverse[j];
        for (int pass = 0; pass < 2; ++pass) {
            // residual must start at zero because the four taps are added into it.
            alignas(64) float residual[max_texels] = {}, correction[32];
            for (int k = 0; k < 4; ++k)
                for (std::uint32_t texel = 0; texel < tex_.count; ++texel)
                    residual[texel] += inf_.tap_weight[k][texel] * grid[inf_.tap_index[k][texel]];
            // The residual is how far the current grid, infilled back to texels, falls short of
            // the ideal weights. Decimating and normalising it moves each cell toward closing that
            // gap, clamped to 0..64.
            for (std::uint32_t texel = 0; texel < tex_.count; ++texel) residual[texel] = ideal[texel] - residual[texel];
            decimate(taps, residual, correction);
            for (std::uint32_t j = 0; j < 32; ++j) grid[j] = std::clamp(grid[j] + correction[j] * inverse[j], 0.0f, 64.0f);
        }
        // All 32 slots are refined, but only the row's cells are quantised.
        for (std::uint32_t j = 0; j < cells; ++j) quantised[j] = t.weight_quant[row_.q][channel_value(grid[j])];
    }

    // out[j] = sum over texels of coefficient(texel, j) / 16 * values[texel], texels in
    // ascending order. Texels outside a weight's footprint would only add zeros, which leave
    // a sum that starts at +0 unchanged.
    static void decimate(const SearchTables::Taps (&taps)[32], const float* values, float* out) {
        for (std::uint32_t j = 0; j < 32; ++j) {
            const SearchTables::Taps& row = taps[j];
            float sum = 0;
            for (std::uint32_t k = 0; k < row.count; ++k) sum += row.coef[k] * values[row.texel[k]];
            out[j] = sum;
        }
    }

    const BlockTexels& tex_;
    const SearchMode& row_;
    Vec4 lo_, hi_;
    const Infill& inf_;
    // Texel weights after infill, decoded to 0..64. They are only read for a refit, which the
    // first round skips.
    std::uint8_t wc_[max_texels] = {}, wa_[max_texels] = {};
    SearchResult best_;
    Endpoints best_endpoints_{};
    // Room for 32 cells times two planes.
    std::uint8_t best_weights_[64] = {};
    std::uint32_t last_error_ = no_result;
    int iterations_ = 0;
};

// A block counts as grey when every texel's G and B lie within 1.0 of its R. A block with no
// texels counts as grey.
bool grey_block(const BlockTexels& tex) {
    for (std::uint32_t t = 0; t < tex.count; ++t)
        if (std::fabs(tex.c[0][t] - tex.c[1][t]) > 1.0f || std::fabs(tex.c[0][t] - tex.c[2][t]) > 1.0f) return false;
    return true;
}

}  // namespace

namespace {

// The full-resolution candidate: three rounds of direct weights and least-squares endpoints.
class DirectSearch {
public:
    DirectSearch(const BlockTexels& tex, const SearchMode& row, const Vec4& seed_lo, const Vec4& seed_hi)
        : tex_(tex), row_(row), grey_(grey_block(tex)), level_(grey_ ? quant_levels - 1 : row.cq) {
        const SearchTables& t = tables();
        Vec4 lo = seed_lo, hi = seed_hi;
        std::uint8_t w[max_texels] = {}, q[max_texels];
        // The whole search runs in the constructor. Round 0 uses the seeds, and rounds 1 and 2
        // refit all four channels from the previous round's per-texel weights.
        for (int iteration = 0; iteration < 3; ++iteration) {
            if (iteration > 0) refit(tex, w, w, lo, hi);
            const Endpoints e = quantise_endpoints(lo, hi, level_, tex.alpha, grey_);
            alignas(64) float ideal[max_texels];
            ideal_weights(tex, e, false, ideal, nullptr);
            for (std::uint32_t i = 0; i < tex.count; ++i) {
                // One weight per texel, with no grid: the ideal weight quantised directly, and w
                // its decoded value for measuring and refitting.
                q[i] = t.weight_quant[row.q][channel_value(ideal[i])];
                w[i] = t.weight_unquant[row.q][q[i]];
            }
            const Measured m = measure(tex, e.lo, e.hi, w, w);
            // On a tie the earlier round is kept.
            if (best_.error != no_result && m.error >= best_.error) continue;
            best_.error = m.error;
            best_.alpha_error = m.alpha_error;
            endpoints_ = e;
            std::copy_n(q, tex.count, weights_);
        }
    }

    const SearchResult& best_sums() const { return best_; }
    SearchResult best() const {
        SearchResult r = best_;
        if (r.error == no_result) return r;
        if (grey_) {
            const Endpoints& e = endpoints_;
            const std::uint8_t values[4] = {std::uint8_t(e.lo[0]), std::uint8_t(e.hi[0]), std::uint8_t(e.lo[3]),
                                            std::uint8_t(e.hi[3])};
            // Grey blocks pack R lo, R hi and, with alpha, A lo, A hi: cem 4 with four values, or
            // cem 0 with two.
            pack(r, row_, tex_.alpha ? 4u : 0u, values, tex_.alpha ? 4 : 2, level_, weights_, tex_.count);
        } else {
            pack_colour(r, row_, endpoints_, tex_.alpha, weights_, tex_.count);
        }
        return r;
    }

private:
    const BlockTexels& tex_;
    const SearchMode& row_;
    bool grey_;
    std::uint32_t level_;
    SearchResult best_;
    Endpoints endpoints_{};
    std::uint8_t weights_[max_texels] = {};
};

}  // namespace

SearchResult direct_search(const BlockTexels& tex, const SearchMode& row, const Vec4& seed_lo, const Vec4& seed_hi) {
    // The temporary runs its three rounds in the constructor, then packs the best one.
    return DirectSearch(tex, row, seed_lo, seed_hi).best();
}

SearchResult grid_search(const BlockTexels& tex, const SearchMode& row, const Vec4& lo, const Vec4& hi, int iterations) {
    GridSearch search(tex, row, lo, hi);
    for (int i = 0; i < iterations; ++i) search.iterate();
    return search.best();
}

SearchResult refine_block(const BlockTexels& tex, const gpu::float4 seeds[4], std::uint32_t first_error,
                          float first_alpha) {
    const auto vec = [](const gpu::float4& v) { return Vec4{v.x, v.y, v.z, v.w}; };
    // Seeds 0 and 1 feed single-plane rows; seeds 2 and 3 feed dual rows.
    const Vec4 lo = vec(seeds[0]), hi = vec(seeds[1]), loa = vec(seeds[2]), hia = vec(seeds[3]);
    const auto& rows = tex.alpha ? search_rgba : search_rgb;
    const auto& direct = tex.alpha ? direct_rgba : direct_rgb;
    const auto acceptable = [&](const SearchResult& r) {
        // Acceptable means the result exists and its alpha error sum is no worse than the first
        // pass's. The alpha test is waived when the first pass's alpha error is 4 or less.
        return r.error != no_result && (float(r.alpha_error) <= first_alpha || first_alpha <= 4.0f);
    };

    // Eight SIMD groups, one grid each; on 8x8 blocks only the two best after the first
    // round go on to a second.
    std::optional<GridSearch> groups[8];
    std::uint32_t first_round[8];
    for (std::uint32_t g = 0; g < 8; ++g) {
        const bool dual = rows[g].dual;
        groups[g].emplace(tex, rows[g], dual ? loa : lo, dual ? hia : hi);
        groups[g]->iterate();
        first_round[g] = groups[g]->last_error();
    }
    for (std::uint32_t g = 0; g < 8; ++g) {
        std::uint32_t ahead = 0;
        for (std::uint32_t o = 0; o < 8; ++o)
            if (first_round[o] < first_round[g] || (first_round[o] == first_round[g] && o < g)) ++ahead;
        // Exactly two groups get a second round on 8x8 blocks; on 6x6 blocks all eight do.
        if (tex.b == 6 || ahead < 2) groups[g]->iterate();
    }

    // Only the winner is packed.
    std::optional<DirectSearch> directs[2];
    SearchResult winner;
    int winner_group = -1;
    bool winner_direct = false;
    for (std::uint32_t g = 0; g < 8; ++g) {
        SearchResult r = groups[g]->best_sums();
        // A grid result that fails the alpha test is replaced by an empty one, so any acceptable
        // direct result then beats it.
        if (!acceptable(r)) r = SearchResult{};
        bool direct_won = false;
        // Group 0 pairs with direct row 0 on 8x8 and row 1 on 6x6. Group 1 pairs with row 2 only
        // on 6x6. Other groups have no direct candidate, so directs[g] is only ever built for g of
        // 0 or 1.
        const int direct_row = g == 0 ? (tex.b == 8 ? 0 : 1) : (g == 1 && tex.b == 6 ? 2 : -1);
        if (direct_row >= 0) {
            directs[g].emplace(tex, direct[direct_row], lo, hi);
            const SearchResult& d = directs[g]->best_sums();
            if (acceptable(d) && d.error < r.error) r = d, direct_won = true;
        }
        // The result must be strictly below the first pass and the current winner, so ties go to
        // the lower group.
        if (r.error < first_error && r.error < winner.error) {
            winner = r;
            winner_group = int(g);
            winner_direct = direct_won;
        }
    }
    // The default SearchResult carries no_result, which the kernel takes as "keep the first pass".
    if (winner_group < 0) return winner;
    return winner_direct ? directs[winner_group]->best() : groups[winner_group]->best();
}

// buffer 0 frame, 1 blocks, 2 block errors, 3 AstcParams, 4 selected list (block, first-pass
// error sum), 5 seeds; one 256-thread group per selected block.
void fqc_astc_refine(gpu::Invocation& inv) {
    const auto frame = inv.buffer<const std::uint32_t>(0);
    const auto blocks = inv.buffer<std::uint32_t>(1);
    const auto errors = inv.buffer<AstcBlockError>(2);
    const AstcParams p = inv.params<AstcParams>(3);
    const auto selected = inv.buffer<const std::uint32_t>(4);
    const auto seeds = inv.buffer<const gpu::float4>(5);
    // The footprint must be 6 or 8, agree with the kernel's constant 0, and the frame must be
    // non-empty.
    if ((p.block != 6 && p.block != 8) || p.block != inv.constant_uint(0) || p.width == 0 || p.height == 0) {
        inv.fail("ASTC search needs a footprint of 6 or 8 and a frame");
        return;
    }
    // Each selected slot takes two words in the selected list (block index, first-pass error sum)
    // and four float4 seeds.
    const std::uint64_t slot = inv.group_index();
    const std::uint32_t block = selected[slot * 2];
    const std::uint32_t first_error = selected[slot * 2 + 1];
    BlockTexels tex;
    gather(tex, frame, p, block);
    const gpu::float4 s[4] = {seeds[slot * 4], seeds[slot * 4 + 1], seeds[slot * 4 + 2], seeds[slot * 4 + 3]};
    // The first pass's alpha error is read from this record to judge candidates, and the record is
    // overwritten only when a winner exists.
    AstcBlockError& record = errors[block];
    const SearchResult r = refine_block(tex, s, first_error, record.alpha_error);
    // With no winner, the block and its record keep the first pass's values.
    if (r.error == no_result) return;
    for (int k = 0; k < 4; ++k) blocks[std::uint64_t{block} * 4 + k] = r.words[k];
    // The stored error is the sum divided by five times the texel count: 64 texels divide by 320.
    record.error = float(r.error) / float(tex.count * 5);
    record.alpha_error = float(r.alpha_error);
}

}  // namespace FQ_ASTC_ISA
}  // namespace fqc::astc_program

#if defined(FQ_ASTC_AVX2) && defined(__clang__)
#pragma clang attribute pop
#endif
