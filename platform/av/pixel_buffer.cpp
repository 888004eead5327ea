#include "platform/av/pixel_buffer.hpp"

#include "platform/av/ffmpeg_support.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace av {

bool is_supported_pixel_format(FourCC format) { return detail::ffmpeg_pixel_format(format) != AV_PIX_FMT_NONE; }

PixelBuffer::PixelBuffer(std::int32_t width, std::int32_t height, FourCC format, std::size_t bytes_per_row)
    : width_(width), height_(height), format_(format),
      data_(bytes_per_row * std::size_t(height > 0 ? height : 0)) {
    planes_[0] = Plane{0, bytes_per_row, height > 0 ? height : 0};
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(std::int32_t width, std::int32_t height, FourCC format) {
    const AVPixelFormat fmt = detail::ffmpeg_pixel_format(format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(fmt);
    if (desc == nullptr || width < 1 || height < 1 || width > 16384 || height > 16384) return nullptr;
    std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->format_ = format;
    const int planes = av_pix_fmt_count_planes(fmt);
    if (planes < 1 || planes > 4) return nullptr;
    buffer->plane_count_ = std::size_t(planes);
    std::size_t offset = 0;
    for (int p = 0; p < planes; ++p) {
        const int line = av_image_get_linesize(fmt, width, p);
        if (line <= 0) return nullptr;
        const bool chroma = (p == 1 || p == 2) && (desc->flags & AV_PIX_FMT_FLAG_RGB) == 0;
        const int rows = chroma ? -((-height) >> desc->log2_chroma_h) : height;
        const std::size_t row = (std::size_t(line) + 63) & ~std::size_t(63);
        buffer->planes_[p] = Plane{offset, row, rows};
        offset += row * std::size_t(rows);
    }
    buffer->data_.resize(offset);
    return buffer;
}

std::size_t PixelBuffer::bytes_per_row_of_plane(std::size_t plane) const {
    return plane < plane_count_ ? planes_[plane].bytes_per_row : 0;
}

bool PixelBuffer::lock_base_address() {
    if (data_.empty()) return false;
    ++locks_;
    return true;
}

void PixelBuffer::unlock_base_address() {
    if (locks_ > 0) --locks_;
}

const std::uint8_t* PixelBuffer::base_address_of_plane(std::size_t plane) const {
    if (locks_ <= 0 || plane >= plane_count_) return nullptr;
    return data_.data() + planes_[plane].offset;
}

std::uint8_t* PixelBuffer::writable_plane(std::size_t plane) {
    return plane < plane_count_ ? data_.data() + planes_[plane].offset : nullptr;
}

}  // namespace av
