#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <string>
#include <utility>

#include "astc_adapter/fqc_astc.h"
#include "framequill_codec/parallel_runs.hpp"
#include "framequill_hdr/hdr.hpp"

namespace fqc::hdr {

namespace {

// A multiple of the block edge, so every band but the last covers whole block rows.
constexpr std::uint32_t band_rows = 24;
constexpr std::size_t alpha_chunk_samples = 16384;

struct Band {
    std::vector<std::uint32_t> blocks;
    bool overshoot = false;
};

Result<Band> encode_band(std::uint32_t width, std::span<const std::uint16_t> samples) {
    Band band;
    std::vector<float> image(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        image[i] = (i % 4 == 3) ? 1.0f : working_value(samples[i]);
    const auto rows = static_cast<std::uint32_t>(samples.size() / (std::size_t{width} * 4));
    auto blocks = encode_rgb(width, rows, image);
    if (!blocks) return std::unexpected(blocks.error());
    // The overshoot flag tells decoders that clamping to 1.0 matters, so it must see what decoding sees.
    auto decoded = decode_rgb(width, rows, *blocks);
    if (!decoded) return std::unexpected(decoded.error());
    for (std::size_t i = 0; i < decoded->size() && !band.overshoot; ++i)
        band.overshoot = (i % 4 != 3) && (*decoded)[i] > 1.0f;
    band.blocks = std::move(*blocks);
    return band;
}

}  // namespace

Result<std::vector<std::uint32_t>> encode_rgb(std::uint32_t width, std::uint32_t height, std::span<const float> rgba) {
    // width * height fits 64 bits but four times it may not: a wrapped product must not pass.
    if (rgba.size() % 4 != 0 || rgba.size() / 4 != std::uint64_t{width} * height)
        return invalid("HDR RGB input length");
    std::vector<std::uint32_t> blocks(((std::size_t{width} + 3) / 4) * ((std::size_t{height} + 3) / 4) * 4, 0);
    const int code = fqc_hdr_rgb(width, height, 0, rgba.data(), blocks.data(), blocks.size() * 4);
    if (code != 0) return invalid("HDR RGB encode (" + std::to_string(code) + ")");
    return blocks;
}

Result<AlphaPlane> pack_alpha(const Metadata& meta, std::span<const std::uint16_t> rgba16) {
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    const std::uint64_t pixels = std::uint64_t{meta.width} * meta.height;
    if (rgba16.size() != pixels * 4) return invalid("HDR4 color size");
    const std::uint32_t d = meta.alpha_depth;
    if (d == 0) return AlphaPlane{};
    const std::uint32_t maxv = max_alpha_code(d);

    using Range = std::pair<std::uint32_t, std::uint32_t>;
    const std::size_t chunks = (rgba16.size() + alpha_chunk_samples - 1) / alpha_chunk_samples;
    const Range range = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, chunks), Range{maxv, 0},
        [&](const tbb::blocked_range<std::size_t>& r, Range acc) {
            for (std::size_t c = r.begin(); c < r.end(); ++c) {
                const std::size_t end = std::min(rgba16.size(), (c + 1) * alpha_chunk_samples);
                for (std::size_t s = c * alpha_chunk_samples + 3; s < end; s += 4) {
                    const std::uint32_t code = alpha_code(rgba16[s], maxv);
                    acc.first = std::min(acc.first, code);
                    acc.second = std::max(acc.second, code);
                }
            }
            return acc;
        },
        [](Range a, Range b) { return Range{std::min(a.first, b.first), std::max(a.second, b.second)}; });

    if (range.first == maxv) return AlphaPlane{};
    if (range.first == range.second) return AlphaPlane{alpha_constant, range.first, {}};

    AlphaPlane plane{alpha_plane, 0, std::vector<std::uint32_t>(alpha_plane_words(meta), 0)};
    // One word per task, each pixel's bits gathered from every code that touches the word: no
    // two tasks write the same word, so no lock and no atomics.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, plane.words.size(), 1024),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t j = r.begin(); j < r.end(); ++j) {
                              const std::uint64_t first_bit = std::uint64_t{j} * 32;
                              const std::uint64_t first = first_bit / d;
                              const std::uint64_t last = std::min(pixels, (first_bit + 32 + d - 1) / d);
                              std::uint32_t word = 0;
                              for (std::uint64_t i = first; i < last; ++i) {
                                  const std::uint64_t code = alpha_code(rgba16[i * 4 + 3], maxv);
                                  const std::uint64_t start = i * d;
                                  word |= static_cast<std::uint32_t>(start < first_bit ? code >> (first_bit - start)
                                                                                       : code << (start - first_bit));
                              }
                              plane.words[j] = word;
                          }
                      });
    return plane;
}

Result<std::vector<std::uint32_t>> encode(const Metadata& meta, std::span<const std::uint16_t> rgba16) {
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    const std::uint64_t row_samples = std::uint64_t{meta.width} * 4;
    // Checked before any work: the alpha step reads whole frames and must never see a short one.
    if (rgba16.size() % row_samples != 0) return invalid("HDR RGB input length");
    if (rgba16.size() != row_samples * meta.height) return invalid("HDR4 color size");

    const std::size_t band_samples = static_cast<std::size_t>(row_samples * band_rows);
    auto bands = parallel_runs(rgba16.size(), band_samples, [&](std::size_t offset, std::size_t size) {
        return encode_band(meta.width, rgba16.subspan(offset, size));
    });
    if (!bands) return std::unexpected(bands.error());

    std::vector<std::uint32_t> colour;
    colour.reserve(4 * std::size_t{meta.blocks()});
    bool overshoot = false;
    for (const Band& band : *bands) {
        colour.insert(colour.end(), band.blocks.begin(), band.blocks.end());
        overshoot = overshoot || band.overshoot;
    }

    auto alpha = pack_alpha(meta, rgba16);
    if (!alpha) return std::unexpected(alpha.error());
    auto packet = assemble(meta, colour, alpha->mode, alpha->value, alpha->words);
    if (!packet) return packet;
    if (overshoot) (*packet)[3] = 1;
    return packet;
}

}  // namespace fqc::hdr
