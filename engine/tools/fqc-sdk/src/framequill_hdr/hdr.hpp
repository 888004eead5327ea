#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "framequill_codec/error.hpp"
#include "framequill_codec/metadata.hpp"

// HDR4 packets, the profile-3 frame: four header words, ASTC 4x4 HDR colour blocks (RGB only)
// in raster block order, then, for a varying alpha channel, a bit-packed alpha plane.
namespace fqc::hdr {

// The bytes "FHD4" as they lie in storage, read as one little-endian word.
inline constexpr std::uint32_t magic = 0x34444846u;
inline constexpr std::size_t header_words = 4;

enum AlphaMode : std::uint32_t {
    alpha_opaque = 0,
    alpha_constant = 1,
    alpha_plane = 2,
};

struct Hdr4Header {
    std::uint32_t magic;
    std::uint32_t alpha_mode;
    std::uint32_t alpha_value;
    std::uint32_t overshoot;
};

// Largest alpha code for a depth of 0, 8 or 10 bits.
inline constexpr std::uint32_t max_alpha_code(std::uint32_t depth) { return (1u << depth) - 1u; }

// The depth-bit alpha code at a bit offset into words, codes packed from each word's low bit up
// and running across words; depth 1 to 16. Words is any span, the GPU kernels' range-checked
// buffer views among them.
template <class Words>
std::uint32_t read_alpha_code(const Words& words, std::uint64_t bit, std::uint32_t depth) {
    const std::uint64_t word = bit / 32;
    const std::uint32_t shift = static_cast<std::uint32_t>(bit % 32);
    std::uint64_t bits = words[word] >> shift;
    if (shift + depth > 32) bits |= std::uint64_t{words[word + 1]} << (32 - shift);
    return static_cast<std::uint32_t>(bits) & max_alpha_code(depth);
}

inline constexpr std::uint32_t alpha_code(std::uint16_t a16, std::uint32_t maxv) {
    return (std::uint32_t{a16} * maxv + 32767u) / 65535u;
}

inline constexpr std::uint16_t widen_alpha(std::uint32_t code, std::uint32_t maxv) {
    return static_cast<std::uint16_t>((maxv / 2 + code * 65535u) / maxv);
}

// Colour is quantised to 10 bits before any HDR block search, CPU or GPU.
inline constexpr std::uint32_t colour_code(std::uint16_t v) { return (std::uint32_t{v} * 1023u + 32767u) / 65535u; }
inline float working_value(std::uint16_t v) { return static_cast<float>(colour_code(v)) / 1023.0f; }

// Word index at which the alpha plane begins (block edge taken from the profile).
std::uint64_t color_end(const Metadata& meta);
// Words of a full alpha plane: ceil(width * height * alpha_depth / 32).
std::uint64_t alpha_plane_words(const Metadata& meta);

Status validate(const Metadata& meta, std::span<const std::uint32_t> words);
// Header (overshoot 0), colour words, alpha words; the result has passed validate.
Result<std::vector<std::uint32_t>> assemble(const Metadata& meta, std::span<const std::uint32_t> color,
                                            std::uint32_t alpha_mode, std::uint32_t alpha_value,
                                            std::span<const std::uint32_t> alpha);

// width * height * 4 floats, alpha 1.0.
Result<std::vector<float>> decode_rgb(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint32_t> blocks);
Result<std::vector<std::uint16_t>> decode(const Metadata& meta, std::span<const std::uint32_t> words);

Result<std::vector<std::uint32_t>> encode_rgb(std::uint32_t width, std::uint32_t height,
                                              std::span<const float> rgba);
Result<std::vector<std::uint32_t>> encode(const Metadata& meta, std::span<const std::uint16_t> rgba16);

struct AlphaPlane {
    std::uint32_t mode = alpha_opaque;
    std::uint32_t value = 0;
    std::vector<std::uint32_t> words;
};
// The alpha step of encode; the frame must hold exactly width * height pixels.
Result<AlphaPlane> pack_alpha(const Metadata& meta, std::span<const std::uint16_t> rgba16);

// Blocks whose GPU error (mean squared error per channel of the 10-bit working image) is above
// this are re-encoded by refine: 4 code values per channel, root mean square.
inline constexpr float refine_threshold = static_cast<float>(16.0 / (1023.0 * 1023.0));

struct RefineCounts {
    std::size_t evaluated = 0;
    std::size_t replaced = 0;
};
// Replaces GPU colour blocks that the CPU encoder fits better; on failure the packet is unchanged.
Result<RefineCounts> refine(const Metadata& meta, std::span<const std::uint16_t> rgba16,
                            std::span<std::uint32_t> packet, std::span<const float> errors);

}  // namespace fqc::hdr
