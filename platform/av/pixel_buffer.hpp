#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/av/asset.hpp"

// CoreVideo's pixel buffers: one or more planes of a picture in a named pixel format.
namespace av {

namespace pixel_format {
// 4:2:2 YCbCr, 10 bits. This layer keeps it as three planes of 16-bit little-endian samples
// (Y, Cb, Cr), the layout the ProRes encoder takes, instead of packing it.
inline constexpr FourCC ycbcr422_10 = fourcc("v210");
// 4:4:4:4 AYCbCr, 16 bits; kept as four planes (Y, Cb, Cr, A) of 10-bit samples in 16-bit
// little-endian words, as the ProRes 4444 encoder takes them.
inline constexpr FourCC aycbcr4444_16 = fourcc("y416");
// 4:2:0 YCbCr, 10 bits, video range; three planes of 16-bit little-endian samples.
inline constexpr FourCC ycbcr420_10_video = fourcc("x420");
// 4:2:0 YCbCr, 8 bits, video range, bi-planar (Y, then interleaved CbCr).
inline constexpr FourCC ycbcr420_8_video = fourcc("420v");
// RGBA, 16-bit half floats.
inline constexpr FourCC rgba_half = fourcc("RGhA");
}  // namespace pixel_format

// Whether this layer can make buffers of the format.
bool is_supported_pixel_format(FourCC format);

// A decoded picture. Rows of each plane lie bytes_per_row apart, which may be more than the
// packed row length.
class PixelBuffer {
public:
    // One plane of `bytes_per_row` × height bytes, for the packed formats.
    PixelBuffer(std::int32_t width, std::int32_t height, FourCC format, std::size_t bytes_per_row);
    // Planes laid out for the format, rows padded to 64 bytes; null for an unknown format or
    // a size outside 1..16384.
    static std::shared_ptr<PixelBuffer> create(std::int32_t width, std::int32_t height, FourCC format);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    FourCC pixel_format() const { return format_; }
    std::size_t bytes_per_row() const { return planes_[0].bytes_per_row; }

    std::size_t plane_count() const { return plane_count_; }
    std::size_t bytes_per_row_of_plane(std::size_t plane) const;

    bool lock_base_address();
    void unlock_base_address();
    // Null unless locked.
    const std::uint8_t* base_address() const { return base_address_of_plane(0); }
    const std::uint8_t* base_address_of_plane(std::size_t plane) const;
    std::uint8_t* writable_data() { return writable_plane(0); }
    std::uint8_t* writable_plane(std::size_t plane);
    std::size_t data_size() const { return data_.size(); }

    // The YCbCr matrix its values are in, as the platform's text (the image buffer's matrix
    // attachment); none for RGB, or YCbCr that says nothing and is read by the convention for
    // its size.
    const std::optional<std::string>& ycbcr_matrix() const { return ycbcr_matrix_; }
    void set_ycbcr_matrix(std::optional<std::string> matrix) { ycbcr_matrix_ = std::move(matrix); }

private:
    struct Plane {
        std::size_t offset = 0;
        std::size_t bytes_per_row = 0;
        std::int32_t height = 0;
    };
    PixelBuffer() = default;

    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    FourCC format_ = 0;
    std::array<Plane, 4> planes_{};
    std::size_t plane_count_ = 1;
    std::vector<std::uint8_t> data_;
    std::optional<std::string> ycbcr_matrix_;
    int locks_ = 0;
};

}  // namespace av
