#include "framequill_astc_refine/astc_refine.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "framequill_codec/frame.hpp"
#include "framequill_codec/parallel_runs.hpp"

namespace fqc::astc_refine {

namespace {

// Wide enough strips for astc-encoder to work efficiently, small enough to keep images small.
constexpr std::size_t run_blocks = 128;

constexpr float max_score = 65025.0f;  // 255 squared
constexpr float max_alpha_score = 255.0f;

constexpr const char* buffers_error = "Invalid ASTC refinement buffers";
constexpr const char* score_error = "Non-finite ASTC candidate score";

bool in_range(float v, float high) { return std::isfinite(v) && v >= 0.0f && v <= high; }

bool plausible(const AstcBlockError& r) {
    return in_range(r.error, max_score) && in_range(r.line_error, max_score) && in_range(r.variance, max_score) &&
           in_range(r.alpha_error, max_alpha_score);
}

struct Replacement {
    std::uint32_t block;
    std::array<std::uint32_t, 4> words;
};

using Run = std::vector<Replacement>;

Result<Run> refine_run(const Metadata& meta, std::span<const std::uint8_t> frame, std::span<const std::uint32_t> blocks,
                       std::span<const AstcBlockError> errors) {
    Run run;
    const std::uint32_t g = meta.footprint();
    const std::size_t n = blocks.size();
    const std::uint32_t strip_width = static_cast<std::uint32_t>(n * g);
    const std::uint32_t blocks_wide = meta.blocks_wide();
    const bool opaque = meta.alpha_depth == 0;

    std::vector<std::uint8_t> strip(std::size_t{strip_width} * g * 4);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t bx = blocks[k] % blocks_wide;
        const std::uint32_t by = blocks[k] / blocks_wide;
        for (std::uint32_t y = 0; y < g; ++y) {
            const std::uint32_t sy = std::min(by * g + y, meta.height - 1);
            for (std::uint32_t x = 0; x < g; ++x) {
                const std::uint32_t sx = std::min(bx * g + x, meta.width - 1);
                const std::uint8_t* src = &frame[(std::size_t{sy} * meta.width + sx) * 4];
                std::uint8_t* dst = &strip[(std::size_t{y} * strip_width + k * g + x) * 4];
                std::copy_n(src, 4, dst);
                if (opaque) dst[3] = 255;
            }
        }
    }

    Metadata strip_meta = meta;
    strip_meta.width = strip_width;
    strip_meta.height = g;
    auto encoded = encode_frame_rgba8(strip_meta, strip);
    if (!encoded) return std::unexpected(encoded.error());
    // 16-bit decoded samples are these bytes times 257, so their high bytes are the bytes.
    auto decoded = astc::decode(strip_meta, *encoded);
    if (!decoded) return std::unexpected(decoded.error());

    const double texels = double(g) * g;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t sum = 0;
        int cpu_alpha = 0;
        for (std::uint32_t y = 0; y < g; ++y) {
            for (std::uint32_t x = 0; x < g; ++x) {
                const std::size_t at = (std::size_t{y} * strip_width + k * g + x) * 4;
                std::array<int, 4> d;
                for (int c = 0; c < 4; ++c) d[c] = int((*decoded)[at + c]) - int(strip[at + c]);
                sum += std::uint64_t(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + 2 * d[3] * d[3]);
                cpu_alpha = std::max(cpu_alpha, std::abs(d[3]));
            }
        }
        const double cpu_error = double(sum) / (texels * 5.0);
        const AstcBlockError& gpu = errors[blocks[k]];
        // Hopeless GPU blocks are evaluated like any other: a worse CPU block never replaces one.
        const bool better = cpu_error < double(gpu.error) &&
                            (gpu.alpha_error <= small_alpha_error || float(cpu_alpha) <= gpu.alpha_error);
        if (better) {
            Replacement r{blocks[k], {}};
            std::copy_n(encoded->begin() + static_cast<std::ptrdiff_t>(k * 4), 4, r.words.begin());
            run.push_back(r);
        }
    }
    return run;
}

}  // namespace

bool selected(const AstcBlockError& r) {
    const float line_limit = std::min(std::max(r.variance * 0.2f, 1.0f), 16.0f);
    return r.error > hopeless_error || r.alpha_error > small_alpha_error ||
           (r.error > small_error && r.line_error > line_limit);
}

Result<RefineCounts> refine(const Metadata& meta, std::span<const std::uint8_t> frame,
                            std::span<std::uint32_t> packet, std::span<const AstcBlockError> errors) {
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    const std::uint64_t block_count = meta.blocks();
    if (meta.profile == Profile::hdr4x4 || frame.size() != std::uint64_t{meta.width} * meta.height * 4 ||
        errors.size() != block_count || packet.size() != block_count * 4)
        return invalid(buffers_error);
    if (!std::all_of(errors.begin(), errors.end(), plausible)) return invalid(score_error);

    std::vector<std::uint32_t> chosen;
    for (std::uint32_t b = 0; b < block_count; ++b)
        if (selected(errors[b])) chosen.push_back(b);

    auto results = parallel_runs(chosen.size(), run_blocks, [&](std::size_t first, std::size_t size) {
        return refine_run(meta, frame, std::span<const std::uint32_t>(chosen).subspan(first, size), errors);
    });
    if (!results) return std::unexpected(results.error());

    RefineCounts counts{chosen.size(), 0};
    for (const Run& run : *results) {
        for (const Replacement& r : run)
            std::copy(r.words.begin(), r.words.end(), packet.begin() + 4 * std::size_t{r.block});
        counts.replaced += run.size();
    }
    return counts;
}

}  // namespace fqc::astc_refine
