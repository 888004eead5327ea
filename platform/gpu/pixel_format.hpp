#pragma once

#include <cstdint>
#include <string_view>

namespace gpu {

// The numbers are the platform's own pixel-format codes, so a lent texture's format reads the
// same on either side of the C interface.
enum class PixelFormat : uint32_t {
    Invalid = 0,
    RGBA8Unorm = 70,
    BGRA8Unorm = 80,
    RGBA16Unorm = 110,
    RGBA16Float = 115,
    BC1_RGBA = 130,
    BC3_RGBA = 134,
    BC4_RUnorm = 140,
    BC5_RGUnorm = 142,
    BC7_RGBAUnorm = 152,
    ASTC_6x6_LDR = 208,
    ASTC_8x8_LDR = 212,
    ASTC_4x4_HDR = 222,
};

struct FormatInfo {
    uint32_t block_width = 0;   // 1 for uncompressed formats
    uint32_t block_height = 0;
    uint32_t block_bytes = 0;   // bytes per pixel for uncompressed formats
    bool compressed = false;
    bool astc = false;
    bool hdr = false;
};

// Block geometry of a format; block_bytes is 0 for a format this layer does not know.
FormatInfo format_info(PixelFormat format);
std::string_view format_name(PixelFormat format);

}  // namespace gpu
