// 8-bit subsampled YCbCr into BGRA and RGBA by the layer's own road, byte for byte against
// swscale with the readers' flags: every layout, matrix and range, sizes with a tail shorter
// than a vector and sizes the road leaves to swscale, random and extreme pictures.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/ycbcr8_to_rgb.hpp"

namespace {

using av::detail::Frame;

// A picture whose samples are drawn from `values` (every byte when empty).
Frame picture(AVPixelFormat format, int width, int height, unsigned seed, const std::vector<std::uint8_t>& values) {
    Frame f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
    std::mt19937 random(seed);
    const auto draw = [&] {
        return values.empty() ? std::uint8_t(random()) : values[random() % values.size()];
    };
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    for (int p = 0; p < 4 && f->data[p]; ++p) {
        const int rows = p == 0 ? height : AV_CEIL_RSHIFT(height, d->log2_chroma_h);
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < f->linesize[p]; ++x) f->data[p][std::ptrdiff_t(y) * f->linesize[p] + x] = draw();
        }
    }
    return f;
}

// What swscale makes of the picture, as the readers set it up.
std::vector<std::uint8_t> by_swscale(const AVFrame& f, int matrix, bool full_range, AVPixelFormat destination) {
    const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
    auto scaler = av::detail::make_scaler(f.width, f.height, AVPixelFormat(f.format), destination, flags, 1);
    std::vector<std::uint8_t> rows(std::size_t(f.width) * 4 * std::size_t(f.height));
    if (!scaler || sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(matrix), full_range ? 1 : 0,
                                            sws_getCoefficients(matrix), 1, 0, 1 << 16, 1 << 16) < 0 ||
        !av::detail::scale_frame(scaler.get(), f, destination, rows.data(), f.width * 4)) {
        ADD_FAILURE() << "swscale cannot convert " << av_get_pix_fmt_name(AVPixelFormat(f.format));
    }
    return rows;
}

// The first byte where two pictures differ, as text; empty where they agree.
std::string first_difference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want, int width) {
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (got[i] != want[i]) {
            const std::size_t pixel = i / 4;
            return "at x " + std::to_string(pixel % std::size_t(width)) + ", y " +
                   std::to_string(pixel / std::size_t(width)) + ", byte " + std::to_string(i % 4) + ": " +
                   std::to_string(got[i]) + ", swscale " + std::to_string(want[i]);
        }
    }
    return {};
}

const AVPixelFormat layouts[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                 AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_NV12,    AV_PIX_FMT_NV21};
const int matrices[] = {AVCOL_SPC_BT709, AVCOL_SPC_SMPTE170M, AVCOL_SPC_SMPTE240M, AVCOL_SPC_BT2020_NCL, AVCOL_SPC_FCC};
// Codes at and beyond each range's ends and the middle: where swscale clips, and where its
// 32-bit sums wrap (white luma with the strongest chroma).
const std::vector<std::uint8_t> extremes = {0, 1, 15, 16, 17, 127, 128, 129, 234, 235, 236, 239, 240, 241, 254, 255};

struct Size {
    int width, height;
};

TEST(YCbCr8ToRgb, EqualsSwscaleForEveryLayoutMatrixAndRange) {
    // 8 wide is the narrowest taken; 10, 46 and 1922 leave tails after the vectors; 3840 is 4K's width.
    const Size sizes[] = {{8, 8}, {10, 12}, {16, 10}, {46, 10}, {1922, 10}, {3840, 16}, {64, 9}};
    unsigned seed = 1;
    for (const AVPixelFormat layout : layouts) {
        for (const Size size : sizes) {
            if (!av::detail::converts_ycbcr8_to_rgb(layout, size.width, size.height, AV_PIX_FMT_BGRA)) continue;
            for (const auto& values : {std::vector<std::uint8_t>{}, extremes}) {
                Frame f = picture(layout, size.width, size.height, seed++, values);
                ASSERT_TRUE(f);
                for (const int matrix : matrices) {
                    for (const bool full_range : {false, true}) {
                        for (const AVPixelFormat destination : {AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA}) {
                            std::vector<std::uint8_t> ours(std::size_t(size.width) * 4 * std::size_t(size.height));
                            av::detail::convert_ycbcr8_to_rgb(*f, matrix, full_range, destination, ours.data(),
                                                              std::size_t(size.width) * 4);
                            const std::string wrong =
                                first_difference(ours, by_swscale(*f, matrix, full_range, destination), size.width);
                            EXPECT_EQ(wrong, "") << av_get_pix_fmt_name(layout) << " " << size.width << "x"
                                                 << size.height << ", matrix " << matrix << (full_range ? ", full" : ", video")
                                                 << " range, " << av_get_pix_fmt_name(destination);
                        }
                    }
                }
            }
        }
    }
}

TEST(YCbCr8ToRgb, TakesOnlyShapesWhereSwscaleFiltersAlike) {
    struct Case {
        AVPixelFormat source;
        Size size;
        AVPixelFormat destination;
        bool taken;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, {3840, 2160}, AV_PIX_FMT_BGRA, true},
        {AV_PIX_FMT_YUV420P, {8, 8}, AV_PIX_FMT_RGBA, true},
        // Chroma 2 or 3 samples across, or from an odd size: swscale's filters take other shapes.
        {AV_PIX_FMT_YUV420P, {6, 8}, AV_PIX_FMT_BGRA, false},
        {AV_PIX_FMT_YUV420P, {8, 6}, AV_PIX_FMT_BGRA, false},
        {AV_PIX_FMT_YUV420P, {9, 8}, AV_PIX_FMT_BGRA, false},
        {AV_PIX_FMT_YUV420P, {8, 9}, AV_PIX_FMT_BGRA, false},
        {AV_PIX_FMT_YUV422P, {8, 9}, AV_PIX_FMT_BGRA, true},
        {AV_PIX_FMT_YUV422P, {9, 8}, AV_PIX_FMT_BGRA, false},
        // Other depths, layouts and destinations stay with swscale.
        {AV_PIX_FMT_YUV420P10LE, {64, 64}, AV_PIX_FMT_BGRA, false},
        {AV_PIX_FMT_YUV444P, {64, 64}, AV_PIX_FMT_BGRA, false},
        {AV_PIX_FMT_YUVA420P, {64, 64}, AV_PIX_FMT_BGRA, false},
        {AV_PIX_FMT_YUV420P, {64, 64}, AV_PIX_FMT_RGBA64LE, false},
        {AV_PIX_FMT_YUV420P, {64, 64}, AV_PIX_FMT_NV12, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(av::detail::converts_ycbcr8_to_rgb(c.source, c.size.width, c.size.height, c.destination), c.taken)
            << av_get_pix_fmt_name(c.source) << " " << c.size.width << "x" << c.size.height << " to "
            << av_get_pix_fmt_name(c.destination);
    }
}

// The readers' converter takes the picture's own matrix and range (a 'j' layout is full range
// where nothing says otherwise) and gives the same bytes whichever road a size takes.
TEST(YCbCr8ToRgb, ReadersConvertAsSwscaleDoes) {
    struct Case {
        AVPixelFormat source;
        Size size;
        AVColorSpace matrix;
        AVColorRange range;
        int read_matrix;
        bool read_full_range;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, {64, 36}, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, false},
        {AV_PIX_FMT_YUV420P, {64, 36}, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, AVCOL_SPC_SMPTE170M, true},
        {AV_PIX_FMT_YUVJ420P, {64, 36}, AVCOL_SPC_BT709, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_BT709, true},
        // Untagged: BT.601 up to standard definition.
        {AV_PIX_FMT_NV12, {720, 18}, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AVCOL_SPC_SMPTE170M, false},
        {AV_PIX_FMT_YUV422P, {40, 7}, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AVCOL_SPC_BT2020_NCL, false},
        // Left to swscale.
        {AV_PIX_FMT_YUV420P, {7, 7}, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, false},
        {AV_PIX_FMT_YUV420P, {6, 6}, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709, false},
    };
    unsigned seed = 100;
    for (const Case& c : cases) {
        Frame f = picture(c.source, c.size.width, c.size.height, seed++, {});
        ASSERT_TRUE(f);
        f->colorspace = c.matrix;
        f->color_range = c.range;
        av::detail::FrameConverter converter;
        auto image = converter.convert(*f, av::pixel_format::bgra, {});
        ASSERT_TRUE(image) << image.error().description;
        std::vector<std::uint8_t> ours(std::size_t(c.size.width) * 4 * std::size_t(c.size.height));
        for (int y = 0; y < c.size.height; ++y) {
            std::memcpy(ours.data() + std::size_t(y) * std::size_t(c.size.width) * 4,
                        (*image)->writable_data() + std::size_t(y) * (*image)->bytes_per_row(),
                        std::size_t(c.size.width) * 4);
        }
        EXPECT_EQ(first_difference(ours, by_swscale(*f, c.read_matrix, c.read_full_range, AV_PIX_FMT_BGRA), c.size.width), "")
            << av_get_pix_fmt_name(c.source) << " " << c.size.width << "x" << c.size.height;
    }
}

}  // namespace
