#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "framequill_codec/parallel_runs.hpp"
#include "framequill_hdr/hdr.hpp"

namespace fqc::hdr {

namespace {

// Wide enough strips for astc-encoder to work efficiently, small enough to keep images small.
constexpr std::size_t run_blocks = 128;

struct Kept {
    std::uint32_t block;
    std::array<std::uint32_t, 4> words;
    bool overshoot;
};

using Run = std::vector<Kept>;

Result<Run> refine_run(const Metadata& meta, std::span<const std::uint16_t> rgba16,
                       std::span<const std::uint32_t> blocks, std::span<const float> errors) {
    Run run;
    const std::size_t n = blocks.size();
    const std::uint32_t strip_width = static_cast<std::uint32_t>(n * 4);
    const std::uint32_t blocks_wide = meta.blocks_wide();
    std::vector<float> strip(std::size_t{strip_width} * 4 * 4);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t bx = blocks[k] % blocks_wide;
        const std::uint32_t by = blocks[k] / blocks_wide;
        for (std::uint32_t y = 0; y < 4; ++y) {
            const std::uint32_t sy = std::min(by * 4 + y, meta.height - 1);
            for (std::uint32_t x = 0; x < 4; ++x) {
                const std::uint32_t sx = std::min(bx * 4 + x, meta.width - 1);
                const std::uint16_t* src = &rgba16[(std::size_t{sy} * meta.width + sx) * 4];
                float* dst = &strip[(std::size_t{y} * strip_width + k * 4 + x) * 4];
                for (int c = 0; c < 3; ++c) dst[c] = working_value(src[c]);
                dst[3] = 1.0f;
            }
        }
    }

    auto encoded = encode_rgb(strip_width, 4, strip);
    if (!encoded) return std::unexpected(encoded.error());
    auto decoded = decode_rgb(strip_width, 4, *encoded);
    if (!decoded) return std::unexpected(decoded.error());

    for (std::size_t k = 0; k < n; ++k) {
        double err = 0.0;
        bool overshoot = false;
        for (std::uint32_t y = 0; y < 4; ++y) {
            for (std::uint32_t x = 0; x < 4; ++x) {
                const std::size_t at = (std::size_t{y} * strip_width + k * 4 + x) * 4;
                for (int c = 0; c < 3; ++c) {
                    const float v = (*decoded)[at + c];
                    overshoot = overshoot || v > 1.0f;
                    const double diff = static_cast<double>(std::clamp(v, 0.0f, 1.0f)) - strip[at + c];
                    err += diff * diff;
                }
            }
        }
        if (static_cast<double>(errors[blocks[k]]) > err / 48.0) {
            Kept keep{blocks[k], {}, overshoot};
            std::copy_n(encoded->begin() + static_cast<std::ptrdiff_t>(k * 4), 4, keep.words.begin());
            run.push_back(keep);
        }
    }
    return run;
}

}  // namespace

Result<RefineCounts> refine(const Metadata& meta, std::span<const std::uint16_t> rgba16,
                            std::span<std::uint32_t> packet, std::span<const float> errors) {
    if (auto ok = validate(meta, packet); !ok) return std::unexpected(ok.error());
    const std::uint32_t block_count = meta.blocks();
    if (rgba16.size() != std::uint64_t{meta.width} * meta.height * 4 || errors.size() != block_count ||
        !std::all_of(errors.begin(), errors.end(), [](float e) { return std::isfinite(e) && e >= 0.0f; }))
        return invalid("Invalid HDR refinement buffers");

    std::vector<std::uint32_t> selected;
    for (std::uint32_t b = 0; b < block_count; ++b)
        if (errors[b] > refine_threshold) selected.push_back(b);

    auto results = parallel_runs(selected.size(), run_blocks, [&](std::size_t first, std::size_t size) {
        return refine_run(meta, rgba16, std::span<const std::uint32_t>(selected).subspan(first, size), errors);
    });
    if (!results) return std::unexpected(results.error());

    RefineCounts counts{selected.size(), 0};
    for (const Run& run : *results) {
        for (const Kept& keep : run) {
            std::copy(keep.words.begin(), keep.words.end(),
                      packet.begin() + header_words + 4 * std::size_t{keep.block});
            if (keep.overshoot) packet[3] = 1;
            ++counts.replaced;
        }
    }
    return counts;
}

}  // namespace fqc::hdr
