#include "platform/av/ffmpeg_support.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

#include <tbb/parallel_for.h>

#include "platform/av/rgba64_conversion.hpp"
#include "platform/av/ycbcr8_to_rgb.hpp"

namespace av::detail {

AVPixelFormat ffmpeg_pixel_format(FourCC format) {
    switch (format) {
        case pixel_format::bgra: return AV_PIX_FMT_BGRA;
        case pixel_format::rgba64_le:
        case pixel_format::rgba_half: return AV_PIX_FMT_RGBA64LE;
        case pixel_format::ycbcr422_10: return AV_PIX_FMT_YUV422P10LE;
        case pixel_format::aycbcr4444_16: return AV_PIX_FMT_YUVA444P10LE;
        case pixel_format::ycbcr420_10_video: return AV_PIX_FMT_YUV420P10LE;
        case pixel_format::ycbcr420_8_video: return AV_PIX_FMT_NV12;
        default: return AV_PIX_FMT_NONE;
    }
}

Frame frame_view(const std::shared_ptr<PixelBuffer>& buffer) {
    if (!buffer) return nullptr;
    const AVPixelFormat fmt = ffmpeg_pixel_format(buffer->pixel_format());
    if (fmt == AV_PIX_FMT_NONE) return nullptr;
    Frame frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = fmt;
    frame->width = buffer->width();
    frame->height = buffer->height();
    // The frame's one buffer reference owns a reference to the pixel buffer.
    auto* keep = new std::shared_ptr<PixelBuffer>(buffer);
    frame->buf[0] = av_buffer_create(buffer->writable_plane(0), buffer->data_size(),
                                     [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<PixelBuffer>*>(opaque); },
                                     keep, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
        delete keep;
        return nullptr;
    }
    for (std::size_t p = 0; p < buffer->plane_count(); ++p) {
        frame->data[p] = buffer->writable_plane(p);
        frame->linesize[p] = int(buffer->bytes_per_row_of_plane(p));
    }
    return frame;
}

namespace {

bool is_yuv(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0 && d->nb_components >= 3;
}

// Deepest component of a format, in bits.
int component_depth(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    int depth = 0;
    for (int i = 0; d && i < d->nb_components; ++i) depth = std::max(depth, d->comp[i].depth);
    return depth;
}

bool has_alpha(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

// swscale's 16-bit RGB from YCbCr deeper than 8 bits falls short of full scale: at video range
// its white is 255 << 8, not 65535, and at full range it reads samples as fractions of 2^depth,
// not of 2^depth - 1. Its contrast setting scales the whole matrix and makes up for either.
int deep_rgb_contrast(int depth, bool full_range) {
    if (!full_range) return 65536 * 257 / 256;
    return int(std::lround(65536.0 * double(1 << depth) / double((1 << depth) - 1)));
}

// swscale widens RGB, grey and alpha deeper than 8 bits into 16-bit RGBA by repeating their top
// bits or by a shift alone, neither of which gives the nearest 16-bit value (a shifted opaque
// falls short of 65535). The source sample is still the top bits of each, and is widened again,
// rounded to nearest.
void rewiden(PixelBuffer& image, int depth, std::size_t first, std::size_t count) {
    if (depth <= 8 || depth >= 16) return;
    const unsigned shift = unsigned(16 - depth), top = (1u << depth) - 1;
    tbb::parallel_for(0, image.height(), [&](int y) {
        std::uint8_t* p = image.writable_data() + std::size_t(y) * image.bytes_per_row();
        for (int x = 0; x < image.width(); ++x, p += 8) {
            for (std::size_t c = first; c < first + count; ++c) {
                std::uint8_t* s = p + 2 * c;
                const unsigned v = unsigned(s[0] | (s[1] << 8)) >> shift;
                const unsigned wide = (v * 65535 + top / 2) / top;
                s[0] = std::uint8_t(wide);
                s[1] = std::uint8_t(wide >> 8);
            }
        }
    });
}

bool is_full_range_format(AVPixelFormat fmt) {
    switch (fmt) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

// The operating system's own account of an error code, as the workers print such errors.
Error system_error(int code) {
    return Error{"NSPOSIXErrorDomain", code,
                 std::system_category().message(code) + " (os error " + std::to_string(code) + ")", "", {}};
}

std::unexpected<Error> convert_error(std::string reason) {
    return std::unexpected(make_error(decode_failed, "Cannot decode the video: " + reason, reason));
}

}  // namespace

std::shared_ptr<PixelBuffer> FrameConverter::take_buffer(int width, int height, FourCC format) {
    // Only this converter hands its buffers out, so a count of one cannot rise behind its back.
    for (const auto& made : made_) {
        if (made && made.use_count() == 1 && made->width() == width && made->height() == height &&
            made->pixel_format() == format) {
            // Orders the last user's reads, which ended with its release, before the new writes.
            std::atomic_thread_fence(std::memory_order_acquire);
            return made;
        }
    }
    auto image = PixelBuffer::create(width, height, format);
    if (!image) return nullptr;
    for (auto& slot : made_) {
        if (!slot || slot.use_count() == 1) {
            slot = image;
            break;
        }
    }
    return image;
}

Result<std::shared_ptr<PixelBuffer>> FrameConverter::convert(const AVFrame& f, FourCC format, ColorHints hints,
                                                             int target_matrix) {
    target_matrix = readable_matrix(target_matrix);
    if (target_matrix == AVCOL_SPC_UNSPECIFIED) target_matrix = untagged_matrix(f.width, f.height);
    AVPixelFormat src_format = AVPixelFormat(f.format);
    const AVFrame* source = &f;
    if (f.width <= 0 || f.height <= 0 || src_format == AV_PIX_FMT_NONE) {
        return convert_error("the decoder produced an empty picture");
    }
    const bool half_out = format == pixel_format::rgba_half;
    const bool wide = format == pixel_format::rgba64_le || half_out;
    // swscale's 8-to-16-bit expansion is not x * 257; 8-bit sources are converted at 8 bits
    // and widened exactly here.
    const bool widen = wide && component_depth(src_format) <= 8;
    const AVPixelFormat dst_format = widen ? AV_PIX_FMT_RGBA : ffmpeg_pixel_format(format);
    const bool yuv_out = is_yuv(dst_format);

    // The frame's own header first, then the track's reading; a code the layer cannot read says
    // nothing. Video that says nothing anywhere follows the convention for its size.
    int matrix = readable_matrix(colour_code(f.colorspace));
    if (matrix == AVCOL_SPC_UNSPECIFIED) matrix = readable_matrix(hints.matrix);
    if (matrix == AVCOL_SPC_UNSPECIFIED) matrix = untagged_matrix(f.width, f.height);
    int range = colour_code(f.color_range);
    if (range != AVCOL_RANGE_MPEG && range != AVCOL_RANGE_JPEG) range = hints.range;
    const int full_range =
        range == AVCOL_RANGE_JPEG || (range == AVCOL_RANGE_UNSPECIFIED && is_full_range_format(src_format)) ? 1 : 0;

    // RGB and grey deeper than 8 bits reach 8-bit RGB and YCbCr only through 16-bit RGBA and the
    // layer's own arithmetic (rgba64_conversion.hpp says why).
    const bool yuv_in = is_yuv(src_format);
    const bool deep_rgb = !wide && converts_from_rgba64(format) && !yuv_in && component_depth(src_format) > 8;
    const bool packed_rgba64 = src_format == AV_PIX_FMT_RGBA64LE && f.linesize[0] >= f.width * 8;
    // From YCbCr to YCbCr, swscale changes the range only where it knew it at set-up: its plane
    // copies keep full-range codes as they are otherwise.
    const bool full_range_yuv = yuv_in && yuv_out && full_range != 0;
    const bool deep_full_range = full_range_yuv && component_depth(src_format) > 8;
    if ((yuv_in && yuv_out && matrix != target_matrix) || deep_full_range || (deep_rgb && !packed_rgba64)) {
        // swscale's own change of matrix from YCbCr to YCbCr loses the edges of saturated
        // colours (2.7 dB on colour bars), and its change of range misses deep levels by two
        // 10-bit codes; through 16-bit RGB next to nothing is lost. Deep RGB and grey are
        // widened to it exactly.
        if (!via_rgb_) via_rgb_ = std::make_unique<FrameConverter>();
        auto rgb = via_rgb_->convert(f, pixel_format::rgba64_le, hints);
        if (!rgb) return rgb;
        Frame view = frame_view(*rgb);
        if (!view) return convert_error("the picture could not be converted");
        return convert(*view, format, {}, target_matrix);
    }
    auto image = take_buffer(f.width, f.height, format);
    if (!image) return convert_error("no pixel buffer of that format and size");
    if (deep_rgb) {
        convert_rgba64(f.data[0], std::size_t(f.linesize[0]), *image, target_matrix);
        image->set_ycbcr_matrix(yuv_out ? matrix_text(target_matrix) : std::nullopt);
        return image;
    }
    // 8-bit pictures bound for 16 bits are converted at 8 first, into rows of their own.
    const std::size_t narrow_row = (std::size_t(f.width) * 4 + 63) & ~std::size_t(63);
    if (widen) narrow_.resize(narrow_row * std::size_t(f.height));
    std::uint8_t* const packed = widen ? narrow_.data() : image->writable_data();
    const std::size_t packed_stride = widen ? narrow_row : image->bytes_per_row();
    // YCbCr goes out in the target matrix, converted where the picture holds another.
    const int in_matrix = yuv_in ? matrix : target_matrix;
    const int out_matrix = yuv_out ? target_matrix : in_matrix;
    if (converts_ycbcr8_to_rgb(src_format, f.width, f.height, dst_format)) {
        convert_ycbcr8_to_rgb(f, matrix, full_range != 0, dst_format, packed, packed_stride);
    } else {
        if (!scaler_ || src_format_ != src_format || dst_format_ != dst_format || width_ != f.width ||
            height_ != f.height || full_range_set_up_ != full_range_yuv) {
            // No resampling happens (same size); full chroma interpolation keeps edges of
            // subsampled chroma from bleeding, and accurate rounding keeps lossless sources exact.
            const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
            int failure = 0;
            scaler_ = make_scaler(f.width, f.height, src_format, dst_format, flags, reader_threads(), &failure,
                                  full_range_yuv);
            // A set-up that ran out of memory says so; it is no unsupported format.
            if (!scaler_ && failure == AVERROR(ENOMEM)) return std::unexpected(system_error(ENOMEM));
            if (!scaler_) {
                return convert_error(std::string("No conversion from ") + (av_get_pix_fmt_name(src_format) ?: "?"));
            }
            src_format_ = src_format;
            dst_format_ = dst_format;
            width_ = f.width;
            height_ = f.height;
            full_range_set_up_ = full_range_yuv;
            matrix_ = -1;
            full_range_ = -1;
            target_matrix_ = -1;
        }
        // Only YCbCr deeper than 8 bits reaches 16-bit RGB here; shallower pictures are widened.
        const bool deep_to_rgb16 = yuv_in && dst_format == AV_PIX_FMT_RGBA64LE;
        const int contrast =
            deep_to_rgb16 ? deep_rgb_contrast(component_depth(src_format), full_range != 0) : 1 << 16;
        if ((yuv_in || yuv_out) && (matrix_ != matrix || full_range_ != full_range || target_matrix_ != target_matrix)) {
            if (sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(in_matrix), yuv_in ? full_range : 1,
                                         sws_getCoefficients(out_matrix), yuv_out ? 0 : 1, 0, contrast, 1 << 16) < 0) {
                return convert_error("the picture's colour matrix cannot be converted");
            }
            matrix_ = matrix;
            full_range_ = full_range;
            target_matrix_ = target_matrix;
        }
        if (widen || image->plane_count() == 1) {
            if (!scale_frame(scaler_.get(), *source, dst_format, packed, int(packed_stride))) {
                return convert_error("the picture could not be converted");
            }
        } else {
            Frame out = frame_view(image);
            if (!out || sws_scale_frame(scaler_.get(), out.get(), source) < 0) {
                return convert_error("the picture could not be converted");
            }
        }
    }
    if (widen) {
        for (int y = 0; y < f.height; ++y) {
            const std::uint8_t* src = narrow_.data() + std::size_t(y) * narrow_row;
            std::uint8_t* dst = image->writable_data() + std::size_t(y) * image->bytes_per_row();
            for (std::size_t k = 0; k < std::size_t(f.width) * 4; ++k) dst[2 * k] = dst[2 * k + 1] = src[k];
        }
    }
    if (dst_format == AV_PIX_FMT_RGBA64LE && !widen) {
        if (!yuv_in) {
            rewiden(*image, component_depth(src_format), 0, has_alpha(src_format) ? 4 : 3);
        } else if (has_alpha(src_format)) {
            rewiden(*image, component_depth(src_format), 3, 1);
        }
    }
    image->set_ycbcr_matrix(yuv_out ? matrix_text(out_matrix) : std::nullopt);
    if (half_out) {
        for (int y = 0; y < f.height; ++y) {
            auto* row = image->writable_data() + std::size_t(y) * image->bytes_per_row();
            for (int k = 0; k < f.width * 4; ++k) {
                std::uint16_t v = std::uint16_t(row[2 * k] | (row[2 * k + 1] << 8));
                v = unorm16_to_half(v);
                row[2 * k] = std::uint8_t(v);
                row[2 * k + 1] = std::uint8_t(v >> 8);
            }
        }
    }
    return image;
}

float half_to_float(std::uint16_t half) {
    _Float16 h;
    std::memcpy(&h, &half, 2);
    return float(h);
}

std::uint16_t float_to_half(float value) {
    const _Float16 h = _Float16(value);
    std::uint16_t bits;
    std::memcpy(&bits, &h, 2);
    return bits;
}

std::uint16_t half_to_unorm16(std::uint16_t half) {
    const float v = half_to_float(half);
    if (!(v > 0)) return 0;
    if (v >= 1) return 65535;
    return std::uint16_t(std::lround(v * 65535.0f));
}

std::uint16_t unorm16_to_half(std::uint16_t value) { return float_to_half(float(value) / 65535.0f); }

}  // namespace av::detail
