#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "astc_adapter/fqc_astc.h"
#include "framequill_hdr/hdr.hpp"

namespace fqc::hdr {

namespace {

std::uint64_t block_words(std::uint64_t width, std::uint64_t height) {
    return ((width + 3) / 4) * ((height + 3) / 4) * 4;
}

// Decoded values are half floats widened to float; in double their product with 65535 is exact, so
// the rounding (half away from zero, the value being non-negative) never sees a pre-rounded product.
inline std::uint16_t to_unorm16(float v) {
    const double scaled = static_cast<double>(std::clamp(v, 0.0f, 1.0f)) * 65535.0 + 0.5;
    return static_cast<std::uint16_t>(std::min(scaled, 65535.0));
}

}  // namespace

Result<std::vector<float>> decode_rgb(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint32_t> blocks) {
    if (blocks.size() != block_words(width, height)) return invalid("HDR RGB packet length");
    std::vector<float> rgba(std::size_t{width} * height * 4, 0.0f);
    const int code = fqc_hdr_rgb(width, height, 1, blocks.data(), rgba.data(), blocks.size() * 4);
    // astc-encoder decodes error blocks of the HDR profiles as NaN.
    if (code != 0 || std::any_of(rgba.begin(), rgba.end(), [](float v) { return !std::isfinite(v); }))
        return invalid("Invalid HDR RGB blocks");
    return rgba;
}

Result<std::vector<std::uint16_t>> decode(const Metadata& meta, std::span<const std::uint32_t> words) {
    // Decoding trusts the layout only after checking it here: callers other than decode_frame exist.
    if (auto ok = validate(meta, words); !ok) return std::unexpected(ok.error());
    const std::uint64_t end = color_end(meta);
    auto rgba = decode_rgb(meta.width, meta.height, words.subspan(header_words, end - header_words));
    if (!rgba) return std::unexpected(rgba.error());

    const std::size_t pixels = std::size_t{meta.width} * meta.height;
    const std::uint32_t mode = words[1];
    const std::uint32_t depth = meta.alpha_depth;
    const std::uint32_t maxv = depth == 0 ? 0 : max_alpha_code(depth);
    const std::uint16_t constant_alpha = mode == alpha_constant ? widen_alpha(words[2], maxv) : 65535;
    std::array<std::uint16_t, 1024> widened{};
    if (mode == alpha_plane)
        for (std::uint32_t c = 0; c <= maxv; ++c) widened[c] = widen_alpha(c, maxv);
    const auto plane = words.subspan(end);
    const float* in = rgba->data();
    std::vector<std::uint16_t> out(pixels * 4);

    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pixels, 16384), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t s = r.begin() * 4; s < r.end() * 4; ++s) out[s] = to_unorm16(in[s]);
        if (mode == alpha_plane) {
            for (std::size_t i = r.begin(); i < r.end(); ++i)
                out[i * 4 + 3] = widened[read_alpha_code(plane, std::uint64_t{i} * depth, depth)];
        } else {
            for (std::size_t i = r.begin(); i < r.end(); ++i) out[i * 4 + 3] = constant_alpha;
        }
    });
    return out;
}

}  // namespace fqc::hdr
