/*
 * Checks the LDR ASTC program's derived tables, its first pass and its search against
 * astc-encoder's decoder, which the adapter exposes as `fqc_astc_decode`. Test blocks come from
 * generator functions through `block_of`, or from whole frames cut into blocks by `gather` and
 * `gather_lanes`. The encoders are checked from three sides: every block they emit must decode to
 * the values and error sum they claim, the lane-parallel path and the AVX2 build must give the
 * same bits as the one-block base path, and `refine_block` must return a result only when it beats
 * the given threshold.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "shaders/astc_ldr/astc_block.hpp"
#include "shaders/astc_ldr/astc_program.hpp"
#include "shaders/astc_ldr/astc_search.hpp"
#include "shaders/astc_ldr/astc_variants.hpp"
#include "astc_adapter/fqc_astc.h"

namespace fqc::astc_program {
namespace {

// A block of texels from a generator f(x, y) -> RGBA bytes.
template <class F>
BlockTexels block_of(std::uint32_t b, bool alpha_stream, F f) {
    // Texels are packed as RGBA bytes with red in the low byte, the layout `gather` reads from the
    // frame.
    std::vector<std::uint32_t> pixels(b * b);
    for (std::uint32_t y = 0; y < b; ++y)
        for (std::uint32_t x = 0; x < b; ++x) {
            const std::array<int, 4> c = f(x, y);
            pixels[y * b + x] = std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8 | std::uint32_t(c[2]) << 16 |
                                std::uint32_t(c[3]) << 24;
        }
    BlockTexels tex;
    const gpu::Span<const std::uint32_t> span(pixels.data(), pixels.size(), nullptr, 0, 0);
    // The frame is exactly one block wide and high, so block index 0 is the whole block; alpha
    // depth 8 turns the alpha stream on and 0 makes every texel opaque.
    gather(tex, span, {b, b, b, alpha_stream ? 8u : 0u}, 0);
    return tex;
}

// astc-encoder's decoding of one block, RGBA bytes in texel order.
std::vector<std::uint8_t> decode_block(const std::uint32_t words[4], std::uint32_t b) {
    std::vector<std::uint8_t> rgba(b * b * 4);
    // The 16 bytes of the four words are one whole ASTC block; the decoder must return 0 for it,
    // and the texels come back in row order.
    EXPECT_EQ(fqc_astc_decode(int(b), int(b), int(b), reinterpret_cast<const std::uint8_t*>(words), 16, rgba.data()), 0);
    return rgba;
}

// Every texel decodes within one level of what the candidate's endpoints and weights predict.
void expect_decodes_as_predicted(const Candidate& c, const BlockTexels& tex, const std::string& what) {
    const auto rgba = decode_block(c.words, tex.b);
    int worst = 0;
    std::uint32_t error = 0;
    for (std::uint32_t t = 0; t < tex.count; ++t)
        for (int ch = 0; ch < 4; ++ch) {
            // Channel 3 uses the alpha weights `wa` and the colour channels use `wc`, so a
            // dual-plane candidate is predicted from both weight planes.
            const int predicted = reconstructed(c.lo[ch], c.hi[ch], ch == 3 ? c.wa[t] : c.wc[t]);
            // Without an alpha stream the decoded alpha is not compared, and 255 stands in for it,
            // matching the opaque prediction.
            const int decoded = tex.alpha || ch < 3 ? rgba[t * 4 + ch] : 255;
            worst = std::max(worst, std::abs(predicted - decoded));
            const int d = predicted - int(tex.c[ch][t]);
            // The error is taken against the source texels, not the decoded ones, with alpha
            // counted twice; it must equal the candidate's `error` exactly.
            error += std::uint32_t(d * d) * (ch == 3 ? 2 : 1);
        }
    EXPECT_LE(worst, 1) << what;
    EXPECT_EQ(error, c.error) << what;
}

// A smooth gradient in each channel plus jitter of ±12, clamped to 0..255; for example at (0, 0)
// red is 30±12 and green 200±12. Alpha is 255 unless `alpha` is set.
std::array<int, 4> noisy(std::mt19937& rng, std::uint32_t x, std::uint32_t y, bool alpha) {
    std::uniform_int_distribution<int> jitter(-12, 12);
    const auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    return {clamp(int(30 + x * 20) + jitter(rng)), clamp(int(200 - y * 18) + jitter(rng)),
            clamp(int(60 + x * 9 + y * 7) + jitter(rng)), alpha ? clamp(int(255 - x * y * 4) + jitter(rng)) : 255};
}

TEST(AstcProgramTables, FollowTheAstcQuantisationAndSequenceRules) {
    const SearchTables& t = tables();
    // Pinned values of the six-level weight row (index 4) and the six-level colour row (index 0).
    const std::uint8_t quant6_weights[] = {0, 64, 12, 52, 25, 39};
    const std::uint8_t quant6_colours[] = {0, 255, 51, 204, 102, 153};
    for (int v = 0; v < 6; ++v) {
        EXPECT_EQ(t.weight_unquant[4][v], quant6_weights[v]) << v;
        EXPECT_EQ(t.color_unquant[0][v], quant6_colours[v]) << v;
    }
    const std::uint8_t quant12_weights[] = {0, 64, 17, 47, 5, 59, 23, 41, 11, 53, 28, 36};  // astc-encoder's table
    for (int v = 0; v < 12; ++v) EXPECT_EQ(t.weight_unquant[7][v], quant12_weights[v]) << v;
    // Several values decode to the same digits; the largest is kept.
    EXPECT_EQ(t.integer_of_trits[2 + 9 * 2], 15);
    EXPECT_EQ(t.integer_of_quints[4 + 5 * 4 + 25 * 4], 31);
    // Each quantiser picks the nearest level (ties to the lower value) and round-trips.
    for (std::uint32_t l = 0; l < 12; ++l)
        for (std::uint32_t v = 0; v < level_count(l); ++v)
            EXPECT_EQ(t.weight_unquant[l][t.weight_quant[l][t.weight_unquant[l][v]]], t.weight_unquant[l][v]);
    // Colour rows start at level 4, which is why row `row` is paired with `level_count(row + 4)`.
    for (std::uint32_t row = 0; row < 17; ++row)
        for (std::uint32_t v = 0; v < level_count(row + 4); ++v)
            EXPECT_EQ(t.color_quant[row][t.color_unquant[row][v]], v) << row << " " << v;
}

TEST(AstcProgramTables, DecimationRowsReproduceTheInfill) {
    const SearchTables& t = tables();
    // The longest row each grid may have, for 6x6 and 8x8 footprints, indexed like `sizes`.
    const std::uint32_t taps6[] = {6, 6, 4, 9, 3, 3}, taps8[] = {16, 16, 12, 16, 12, 12};
    // The grid dimensions (gx, gy) of each of the six search grids, in table order.
    const std::uint32_t sizes[6][2] = {{4, 5}, {5, 4}, {5, 5}, {4, 4}, {4, 6}, {6, 4}};
    for (std::uint32_t b : {6u, 8u}) {
        for (std::uint32_t grid = 0; grid < 6; ++grid) {
            const Infill& inf = mapping(sizes[grid][0], sizes[grid][1], b);
            std::uint32_t longest = 0;
            std::vector<std::uint32_t> coef(64 * 32, 0);
            for (std::uint32_t g = 0; g < 32; ++g) {
                // Each row entry packs a texel in its low 6 bits and a coefficient in sixteenths
                // above them; a zero entry ends the row, and a row has at most 16 entries.
                const std::uint16_t* row = (b == 6 ? t.adj6 : t.adj8)[grid * 32 + g];
                std::uint32_t n = 0, sum = 0;
                for (int k = 0; k < 16 && row[k]; ++k, ++n) {
                    // The rows are transposed into a 64 x 32 texel-by-grid-point matrix so they
                    // can be compared with the infill texel by texel.
                    coef[(row[k] & 63) * 32 + g] = row[k] >> 6;
                    sum += row[k] >> 6;
                }
                // The row's denominator must equal the sum of its coefficients.
                EXPECT_EQ(sum, (b == 6 ? t.den6 : t.den8)[grid * 32 + g]);
                longest = std::max(longest, n);
            }
            EXPECT_EQ(longest, (b == 6 ? taps6 : taps8)[grid]) << b << " grid " << grid;
            for (std::uint32_t texel = 0; texel < b * b; ++texel) {
                std::vector<std::uint32_t> expected(32, 0);
                // The infill's four taps are summed per grid point, so a point that appears in two
                // taps gets their combined coefficient.
                for (int k = 0; k < 4; ++k) expected[inf.index[texel][k]] += inf.coef[texel][k];
                for (std::uint32_t g = 0; g < 32; ++g) EXPECT_EQ(coef[texel * 32 + g], expected[g]);
            }
        }
    }
}

TEST(AstcFirstPass, EveryModeDecodesInAstcEncoderAsPredicted) {
    std::mt19937 rng(7);
    for (std::uint32_t b : {6u, 8u})
        for (bool alpha : {false, true}) {
            const BlockTexels tex = block_of(b, alpha, [&](std::uint32_t x, std::uint32_t y) { return noisy(rng, x, y, alpha); });
            ASSERT_EQ(tex.alpha, alpha);
            const Fit single = fit_endpoints(tex, false), dual = fit_endpoints(tex, true);
            const auto check = [&](const auto& modes) {
                for (const AstcMode& mode : modes) {
                    // Modes whose grid is larger than the footprint in either direction cannot be
                    // encoded for it and are skipped.
                    if (mode.x > b || mode.y > b) continue;
                    // Dual-plane modes take endpoints from the dual fit, single-plane modes from
                    // the single fit.
                    const Fit& fit = mode.dual ? dual : single;
                    expect_decodes_as_predicted(candidate(tex, mode, fit.lo, fit.hi), tex,
                                                "footprint " + std::to_string(b) + " mode " + std::to_string(mode.mode));
                }
            };
            if (alpha)
                check(rgba_modes);
            else
                check(rgb_modes);
        }
}

TEST(AstcFirstPass, FlatBlocksStopAtTheFirstModeUnmarked) {
    for (std::uint32_t b : {6u, 8u}) {
        const BlockTexels tex = block_of(b, false, [](std::uint32_t, std::uint32_t) { return std::array<int, 4>{90, 140, 33, 255}; });
        const FirstPass r = first_pass(tex);
        // The low 11 bits of the first word are the block mode, so a flat block must stay with the
        // first RGB mode.
        EXPECT_EQ(r.words[0] & 0x7FF, rgb_modes[0].mode);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.record.line_error, 0.0f);
        EXPECT_FALSE(r.marked);
        const auto rgba = decode_block(r.words, b);
        EXPECT_EQ(rgba[0], 90);
        EXPECT_EQ(rgba[1], 140);
        EXPECT_EQ(rgba[2], 33);
    }
}

TEST(AstcFirstPass, AlphaIsOpaqueWithoutAnAlphaStream) {
    const auto f = [](std::uint32_t x, std::uint32_t y) { return std::array<int, 4>{int(x * 30), int(y * 30), 80, 0}; };
    const BlockTexels opaque = block_of(8, false, f);
    EXPECT_FALSE(opaque.alpha);
    const FirstPass r = first_pass(opaque);
    // Bits 13..16 hold the colour endpoint mode of a one-partition block: 8 here, and 12 (LDR RGBA
    // direct) once the alpha stream is on.
    EXPECT_EQ((r.words[0] >> 13) & 15, 8u);  // LDR RGB direct
    // All source alphas are 0, yet with no alpha stream the alpha error must still be 0.
    EXPECT_EQ(r.record.alpha_error, 0.0f);
    const BlockTexels with_alpha = block_of(8, true, f);
    EXPECT_TRUE(with_alpha.alpha);
    EXPECT_EQ((first_pass(with_alpha).words[0] >> 13) & 15, 12u);
}

// With 8x8 blocks a 10-wide frame has two blocks per row, so block index 3 is the block at (1, 1).
TEST(AstcFirstPass, EdgeBlocksRepeatTheLastColumnAndRow) {
    // A 10 x 9 frame: the block at (1, 1) of 8 x 8 blocks holds texels (8..9, 8) repeated.
    std::vector<std::uint32_t> frame(10 * 9);
    // Red is the texel's own index, which stays below 256 in a 90-texel frame, so each texel's
    // source position can be read back.
    for (std::uint32_t i = 0; i < frame.size(); ++i) frame[i] = 0xFF000000u | i;
    BlockTexels tex;
    gather(tex, gpu::Span<const std::uint32_t>(frame.data(), frame.size(), nullptr, 0, 0), {10, 9, 8, 0}, 3);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(tex.c[0][y * 8 + x], float(8 * 10 + std::min(8 + x, 9u))) << x << y;
}

// A frame of mixed blocks, 8 x 4 of them with cut edge blocks: flat, noisy, grey,
// translucent, random and fully transparent, repeating.
std::vector<std::uint32_t> mixed_frame(std::uint32_t b, std::uint32_t width, std::uint32_t height) {
    // Seeded by the footprint, so each footprint always gets the same frame.
    std::mt19937 rng(b);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint32_t> frame(width * height);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            // The kind cycles over block positions taken eight per row, so neighbouring blocks
            // differ in kind.
            const std::uint32_t kind = (x / b + y / b * 8) % 6;
            // Only kind 3 gets varying alpha; kind 5 keeps noisy colours with alpha forced to 0
            // further down.
            std::array<int, 4> c = noisy(rng, x % b, y % b, kind == 3);
            if (kind == 0) c = {90, 140, 33, 255};
            if (kind == 2) c[1] = c[2] = c[0];
            if (kind == 4) c = {byte(rng), byte(rng), byte(rng), byte(rng)};
            if (kind == 5) c[3] = 0;
            frame[y * width + x] = std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8 | std::uint32_t(c[2]) << 16 |
                                   std::uint32_t(c[3]) << 24;
        }
    return frame;
}

void expect_same(const FirstPass& a, const FirstPass& b, const std::string& what) {
    // Words, error, record, seeds and mark are all compared bit for bit, so only identical output
    // passes.
    EXPECT_EQ(std::memcmp(a.words, b.words, 16), 0) << what;
    EXPECT_EQ(a.error, b.error) << what;
    EXPECT_EQ(std::memcmp(&a.record, &b.record, sizeof a.record), 0) << what;
    EXPECT_EQ(std::memcmp(a.seeds, b.seeds, sizeof a.seeds), 0) << what;
    EXPECT_EQ(a.marked, b.marked) << what;
}

TEST(AstcFirstPass, EachLaneGivesWhatItsBlockGivesAlone) {
    for (std::uint32_t b : {6u, 8u}) {
        // Neither dimension is a multiple of the footprint, so the last column and the last row of
        // blocks are cut.
        const std::uint32_t width = 8 * b - 3, height = 4 * b - 2;
        const std::vector<std::uint32_t> frame = mixed_frame(b, width, height);
        const gpu::Span<const std::uint32_t> span(frame.data(), frame.size(), nullptr, 0, 0);
        const AstcParams p{width, height, b, 8};
        std::uint32_t index[lanes];
        // Lane l carries block l, so each lane can be checked against that block gathered alone.
        for (std::uint32_t l = 0; l < lanes; ++l) index[l] = l;
        static LaneTexels group;
        gather_lanes(group, span, p, index);
        FirstPass together[lanes];
        first_pass(group, together);
        for (std::uint32_t l = 0; l < lanes; ++l) {
            BlockTexels tex;
            gather(tex, span, p, l);
            expect_same(first_pass(tex), together[l], std::to_string(b) + " lane " + std::to_string(l));
        }
    }
}

TEST(AstcKernels, TheAvx2BuildGivesTheSameBits) {
    // The AVX2 comparison is skipped, not failed, on processors that cannot run it.
    if (!avx2_kernels()) GTEST_SKIP() << "this processor has no AVX2";
    for (std::uint32_t b : {6u, 8u})
        for (std::uint32_t alpha : {0u, 8u}) {
            const std::uint32_t width = 8 * b - 3, height = 4 * b - 2;
            const std::vector<std::uint32_t> frame = mixed_frame(b, width, height);
            const gpu::Span<const std::uint32_t> span(frame.data(), frame.size(), nullptr, 0, 0);
            const AstcParams p{width, height, b, alpha};
            std::uint32_t index[lanes];
            for (std::uint32_t l = 0; l < lanes; ++l) index[l] = l;
            static LaneTexels group;
            gather_lanes(group, span, p, index);
            FirstPass baseline[lanes], wide[lanes];
            first_pass(group, baseline);
            avx2::first_pass(group, wide);
            for (std::uint32_t l = 0; l < lanes; ++l) {
                const std::string what = std::to_string(b) + " alpha " + std::to_string(alpha) + " block " + std::to_string(l);
                expect_same(baseline[l], wide[l], what);
                // Every block through the search, marked or not, with an open threshold.
                BlockTexels tex;
                gather(tex, span, p, l);
                // A threshold of UINT32_MAX - 1 accepts any error below it and an alpha limit of
                // 255 accepts any alpha, so both builds return a result for every block, marked or
                // not.
                const SearchResult r = refine_block(tex, baseline[l].seeds, UINT32_MAX - 1, 255.0f);
                const SearchResult s = avx2::refine_block(tex, baseline[l].seeds, UINT32_MAX - 1, 255.0f);
                EXPECT_EQ(r.error, s.error) << what;
                EXPECT_EQ(r.alpha_error, s.alpha_error) << what;
                EXPECT_EQ(std::memcmp(r.words, s.words, 16), 0) << what;
            }
        }
}

TEST(AstcFirstPass, ChannelValuesRoundHalvesAwayFromZero) {
    // Values are clamped to 0..255, so -0.5 gives 0 and 300 gives 255; the case just below a half
    // catches rounding by adding 0.5 in float, which would round up to 1.
    const std::pair<float, int> cases[] = {{-1e30f, 0}, {-0.5f, 0}, {-0.49f, 0}, {0.49999997f, 0}, {0.5f, 1},
                                           {2.5f, 3},   {254.5f, 255}, {255.49f, 255}, {300.0f, 255}, {1e30f, 255}};
    for (const auto& [x, expected] : cases) EXPECT_EQ(channel_value(x), expected) << x;
}

TEST(AstcFirstPass, MarksBlocksTheSimdSearchCanStillImprove) {
    struct Case {
        float normalised, alpha, line, variance;
        bool expected;
    };
    const Case cases[] = {
        {30, 0, 0.5f, 100, true},    // neither good nor hopeless, along one line
        {70, 0, 0.5f, 100, false},   // hopeless: left to the CPU
        {3, 0, 0.5f, 100, false},    // good enough
        {3, 8, 0.5f, 100, true},     // good colour, poor alpha
        {30, 0, 25.0f, 100, false},  // colours off the line (limit 16 at most)
        {30, 0, 1.2f, 2, false},     // limit floored at 1
    };
    for (const Case& c : cases) {
        const AstcBlockError record{c.normalised, c.alpha, c.line, c.variance};
        // The error passed is the normalised error times 64 times 5, for example 30 gives 9600,
        // alongside 64 texels.
        EXPECT_EQ(marked(record, std::uint32_t(c.normalised * 64 * 5), 64), c.expected) << c.normalised << " " << c.line;
    }
}

// The decoded block's error sum agrees with the search's own, within what one level either
// way per texel can change.
void expect_search_decodes(const SearchResult& r, const BlockTexels& tex, const std::string& what) {
    // UINT32_MAX is the search's "no result" value, so such a result has no block to decode.
    ASSERT_NE(r.error, UINT32_MAX) << what;
    const auto rgba = decode_block(r.words, tex.b);
    double sum = 0, bound = 0;
    for (std::uint32_t t = 0; t < tex.count; ++t)
        for (int ch = 0; ch < 4; ++ch) {
            const double d = double(rgba[t * 4 + ch]) - tex.c[ch][t];
            const double w = ch == 3 ? 2 : 1;
            sum += d * d * w;
            // A decoded value one level off changes d² by at most 2|d| + 1 (for d = 3, 16 - 9 =
            // 7), weighted like the error, which sets the tolerance.
            bound += (2 * std::abs(d) + 1) * w;
        }
    EXPECT_NEAR(sum, double(r.error), bound) << what;
}

TEST(AstcSearch, EveryGridAndDirectRowDecodesInAstcEncoderAsMeasured) {
    std::mt19937 rng(11);
    for (std::uint32_t b : {6u, 8u})
        for (bool alpha : {false, true}) {
            const BlockTexels tex = block_of(b, alpha, [&](std::uint32_t x, std::uint32_t y) { return noisy(rng, x, y, alpha); });
            const Fit single = fit_endpoints(tex, false), dual = fit_endpoints(tex, true);
            for (const SearchMode& row : alpha ? search_rgba : search_rgb)
                for (int iterations : {1, 2}) {
                    const Fit& f = row.dual ? dual : single;
                    expect_search_decodes(grid_search(tex, row, f.lo, f.hi, iterations), tex,
                                          "grid mode " + std::to_string(row.mode) + " footprint " + std::to_string(b));
                }
            const auto& direct = alpha ? direct_rgba : direct_rgb;
            // The 8x8 footprint takes only direct row 0 and the 6x6 footprint takes rows 1 and 2.
            for (std::uint32_t i = b == 8 ? 0 : 1; i < (b == 8 ? 1u : 3u); ++i)
                expect_search_decodes(direct_search(tex, direct[i], single.lo, single.hi), tex,
                                      "direct mode " + std::to_string(direct[i].mode));
        }
}

TEST(AstcSearch, GreyBlocksUseLuminanceEndpoints) {
    for (bool alpha : {false, true}) {
        const BlockTexels tex = block_of(8, alpha, [&](std::uint32_t x, std::uint32_t y) {
            const int v = int(20 + x * 25 + y * 3);
            // Green is one above red and blue, so the block is close to grey but not exactly grey.
            return std::array<int, 4>{v, v + 1, v, alpha ? int(255 - x * 20) : 255};
        });
        const Fit f = fit_endpoints(tex, false);
        const SearchResult r = direct_search(tex, (alpha ? direct_rgba : direct_rgb)[0], f.lo, f.hi);
        // The grey block must use colour endpoint mode 0 (luminance direct), or 4 (luminance with
        // alpha) when the alpha stream is on.
        EXPECT_EQ((r.words[0] >> 13) & 15, alpha ? 4u : 0u);
        expect_search_decodes(r, tex, alpha ? "grey with alpha" : "grey");
    }
}

TEST(AstcSearch, WinnersMustBeatTheFirstPassAndKeepAlpha) {
    std::mt19937 rng(5);
    const BlockTexels tex = block_of(8, true, [&](std::uint32_t x, std::uint32_t y) { return noisy(rng, x, y, true); });
    const FirstPass first = first_pass(tex);
    const SearchResult open = refine_block(tex, first.seeds, UINT32_MAX - 1, 255.0f);
    ASSERT_NE(open.error, UINT32_MAX);
    // A result only equal to the first pass is not written.
    EXPECT_EQ(refine_block(tex, first.seeds, open.error, 255.0f).error, UINT32_MAX);
    EXPECT_EQ(refine_block(tex, first.seeds, open.error + 1, 255.0f).error, open.error);
    // A first pass whose alpha error was small lets any alpha through; otherwise the winner's
    // alpha error may not exceed it.
    EXPECT_NE(refine_block(tex, first.seeds, UINT32_MAX - 1, 3.0f).error, UINT32_MAX);
    // A limit one below the open winner's alpha error either rejects every candidate or returns
    // one whose alpha error stays within the limit.
    const SearchResult strict = refine_block(tex, first.seeds, UINT32_MAX - 1, float(open.alpha_error) - 1);
    if (strict.error != UINT32_MAX) {
        EXPECT_LE(strict.alpha_error, open.alpha_error - 1);
    }
}

}  // namespace
}  // namespace fqc::astc_program
