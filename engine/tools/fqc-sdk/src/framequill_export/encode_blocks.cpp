#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "framequill_bytes/buffer_pool.hpp"
#include "hap/hap.h"
#include "framequill_export/block_lanes.hpp"
#include "framequill_export/packets.hpp"

namespace fqc::packets {
namespace {

enum class Transform { none, premultiply, scaled_ycocg };

struct Layout {
    std::size_t block_bytes;
    Transform transform;
    unsigned int hap_format;  // 0 for DXV
    bool alpha_texture;
};

std::optional<Layout> layout_for(std::string_view fourcc, bool alpha) {
    if (fourcc == "Hap1") return Layout{8, Transform::none, HAP_FORMAT_RGB_DXT1, false};
    if (fourcc == "Hap5") return Layout{16, Transform::none, HAP_FORMAT_RGBA_DXT5, false};
    if (fourcc == "HapY") return Layout{16, Transform::scaled_ycocg, HAP_FORMAT_YCOCG_DXT5, false};
    if (fourcc == "HapM") return Layout{16, Transform::scaled_ycocg, HAP_FORMAT_YCOCG_DXT5, true};
    if (fourcc == "DXD3") return alpha ? Layout{16, Transform::premultiply, 0, false} : Layout{8, Transform::none, 0, false};
    return std::nullopt;
}

// Every block of the frame, eight at a time, into its texture(s). alpha_out is null unless the
// layout has a separate alpha texture.
void code_blocks(const BlockKernels& kernels, const Layout& layout, std::span<const std::uint8_t> rgba,
                 std::uint32_t width, std::uint32_t height, std::uint8_t* colour_out, std::uint8_t* alpha_out) {
    constexpr int W = lanes::width;
    const std::size_t blocks_across = width / 4, blocks = blocks_across * (height / 4);
    const std::size_t groups = (blocks + W - 1) / W;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups, 32), [&](const tbb::blocked_range<std::size_t>& range) {
        alignas(32) lanes::Area r, g, b;
        alignas(32) lanes::IntArea a, y;
        Lanes coded;
        for (std::size_t group = range.begin(); group != range.end(); ++group) {
            const std::size_t first = group * W, count = std::min<std::size_t>(W, blocks - first);
            const std::size_t column = first % blocks_across;
            if (count == W && column + W <= blocks_across) {
                kernels.gather(rgba.data() + 4 * (4 * (first / blocks_across) * width + 4 * column), 4 * std::size_t{width},
                               layout.transform == Transform::premultiply, r, g, b, a);
            } else {
                // Groups across a row end, and lanes past the last block, which repeat it and
                // are not written.
                for (int l = 0; l < W; ++l) {
                    const std::size_t k = first + std::min<std::size_t>(l, count - 1);
                    const std::uint8_t* origin = rgba.data() + 4 * (4 * (k / blocks_across) * width + 4 * (k % blocks_across));
                    for (int j = 0; j < 16; ++j) {
                        const std::uint8_t* px = origin + 4 * ((j / 4) * std::size_t{width} + j % 4);
                        int c[3] = {px[0], px[1], px[2]};
                        if (layout.transform == Transform::premultiply)
                            for (int& v : c) v = (v * px[3] + 127) / 255;
                        r[j][l] = static_cast<float>(c[0]);
                        g[j][l] = static_cast<float>(c[1]);
                        b[j][l] = static_cast<float>(c[2]);
                        a[j][l] = px[3];
                    }
                }
            }
            const auto put = [&](std::uint8_t* texture, std::size_t stride, std::size_t offset) {
                for (std::size_t l = 0; l < count; ++l) std::memcpy(texture + stride * (first + l) + offset, coded[l].data(), 8);
            };
            if (alpha_out) {
                kernels.bc4(a, coded);
                put(alpha_out, 8, 0);
            }
            if (layout.transform == Transform::scaled_ycocg) {
                kernels.scaled_ycocg(r, g, b, y);
                kernels.bc4(y, coded);
                put(colour_out, 16, 0);
            } else if (layout.block_bytes == 16) {
                kernels.bc4(a, coded);
                put(colour_out, 16, 0);
            }
            kernels.bc1(r, g, b, coded);
            put(colour_out, layout.block_bytes, layout.block_bytes - 8);
        }
    });
}

BufferPool scratch;

Result<std::vector<std::uint8_t>> hap_frame(const Layout& layout, std::span<const std::uint8_t> colour,
                                            std::span<const std::uint8_t> alpha) {
    const unsigned int count = layout.alpha_texture ? 2 : 1;
    const void* textures[2] = {colour.data(), alpha.data()};
    const size_t bytes[2] = {colour.size(), alpha.size()};
    const unsigned int formats[2] = {layout.hap_format, HAP_FORMAT_A_RGTC1};
    const unsigned int compressors[2] = {HAP_COMPRESSOR_SNAPPY, HAP_COMPRESSOR_SNAPPY};
    const unsigned int chunks[2] = {8, 8};
    const size_t bound = HapMaxEncodedLength(count, bytes, formats, chunks);
    if (bound == 0) return fail("HAP output bound failed");
    // Encoded into a kept buffer, then copied into a packet of its final size.
    const auto loan = scratch.borrow();
    BufferPool::Buffer& encoded = *loan;
    encoded.resize(bound);
    size_t used = 0;
    if (HapEncode(count, textures, bytes, formats, compressors, chunks, encoded.data(), encoded.size(), &used) != 0 ||
        used > encoded.size())
        return fail("HAP packet encoding failed");
    return std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_blocks_with(const BlockKernels& kernels, std::string_view fourcc,
                                                     std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, bool alpha) {
    if (width == 0 || height == 0 || width % 4 != 0 || height % 4 != 0 ||
        rgba.size() != std::uint64_t{width} * height * 4)
        return fail("HAP/DXV require width and height divisible by four");
    if (fourcc == "DXD3" && (width % 16 != 0 || height < 8))
        return fail("DXV requires width divisible by sixteen and height at least eight");
    const auto layout = layout_for(fourcc, alpha);
    if (!layout) return fail("Unsupported HAP/DXV codec");

    const std::size_t blocks = std::size_t{width / 4} * (height / 4);
    const std::size_t colour_bytes = blocks * layout->block_bytes;
    if (layout->hap_format == 0) {
        // DXV stores its blocks as they are: they are coded straight into the packet.
        std::vector<std::uint8_t> packet(12 + colour_bytes);
        const bool bc3 = layout->block_bytes == 16;
        const std::uint8_t header[8] = {bc3 ? std::uint8_t{0x35} : std::uint8_t{0x31}, 0x54, 0x58, 0x44, 4, 0, 1, 0};
        std::memcpy(packet.data(), header, 8);
        for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(colour_bytes >> (8 * i));
        code_blocks(kernels, *layout, rgba, width, height, packet.data() + 12, nullptr);
        return packet;
    }
    // Every byte of the textures is written before it is read, so kept buffers serve frame
    // after frame without being cleared.
    const auto textures = scratch.borrow();
    const std::size_t alpha_bytes = layout->alpha_texture ? blocks * 8 : 0;
    textures->resize(colour_bytes + alpha_bytes);
    const std::span<const std::uint8_t> colour(textures->data(), colour_bytes);
    const std::span<const std::uint8_t> alpha_texture(textures->data() + colour_bytes, alpha_bytes);
    code_blocks(kernels, *layout, rgba, width, height, textures->data(),
                layout->alpha_texture ? textures->data() + colour_bytes : nullptr);
    return hap_frame(*layout, colour, alpha_texture);
}

Result<std::vector<std::uint8_t>> encode_blocks(std::string_view fourcc, std::span<const std::uint8_t> rgba,
                                                std::uint32_t width, std::uint32_t height, bool alpha) {
    return encode_blocks_with(chosen_block_kernels(), fourcc, rgba, width, height, alpha);
}

}  // namespace fqc::packets
