/*
 * Converts 16-bit little-endian RGBA rows into a PixelBuffer of one of five formats.
 * convert_rgba64 picks a YCbCrLayout by the destination's format and hands it to convert_ycbcr, or
 * sends 'BGRA' to convert_bgra. convert_ycbcr makes two passes, each split over rows by
 * tbb::parallel_for: the first writes luma, and alpha where the layout keeps it, pixel by pixel.
 * The second filters the RGB of the pixels each chroma sample covers, then applies the Cb and Cr
 * weights from ycbcr_weights. Each output sample depends on the source rows alone, so rows can be
 * written in any order.
 */
#include "platform/av/rgba64_conversion.hpp"

#include <algorithm>
#include <array>

#include <tbb/parallel_for.h>

#include "platform/av/ffmpeg_support.hpp"

namespace av::detail {

namespace {

struct Rgba {
    unsigned r, g, b, a;
};

// Pixel (x, y) is eight bytes: four little-endian 16-bit components in R, G, B, A order, with
// `stride` bytes between rows.
Rgba load(const std::uint8_t* rows, std::size_t stride, int x, int y) {
    const std::uint8_t* p = rows + std::size_t(y) * stride + std::size_t(x) * 8;
    return Rgba{unsigned(p[0] | (p[1] << 8)), unsigned(p[2] | (p[3] << 8)), unsigned(p[4] | (p[5] << 8)),
                unsigned(p[6] | (p[7] << 8))};
}

// A 16-bit sample at a full-range depth of `bits`, rounded to nearest.
template <unsigned bits>
unsigned narrowed(unsigned v) {
    // Maps 0..65535 onto 0..top, adding half of 65535 before dividing so that it rounds. At 8
    // bits, 129 gives (129 × 255 + 32767) / 65535 = 1, 128 gives 0, and 65535 gives exactly 255.
    constexpr unsigned top = (1u << bits) - 1;
    return (v * top + 32767) / 65535;
}

// One component of YCbCr as an affine function of 16-bit R, G and B, with the half for
// rounding already in the offset: every value it gives is positive, so truncation rounds.
struct Weights {
    double offset, r, g, b;
    unsigned operator()(double red, double green, double blue) const {
        return unsigned(offset + r * red + g * green + b * blue);
    }
    unsigned operator()(const Rgba& p) const { return (*this)(p.r, p.g, p.b); }
};

struct YCbCrWeights {
    Weights y, cb, cr;
};

YCbCrWeights ycbcr_weights(int matrix, int bits) {
    // Any matrix code not listed keeps BT.709's kr and kb.
    double kr = 0.2126, kb = 0.0722;
    switch (matrix) {
        case AVCOL_SPC_SMPTE170M: kr = 0.299, kb = 0.114; break;
        case AVCOL_SPC_BT2020_NCL: kr = 0.2627, kb = 0.0593; break;
        case AVCOL_SPC_SMPTE240M: kr = 0.212, kb = 0.087; break;
        default: break;
    }
    const double kg = 1 - kr - kb;
    // Video range: 16 to 235 for luma and 16 to 240 for chroma at 8 bits, those codes shifted
    // up at deeper ones.
    const double scale = double(1 << (bits - 8));
    // Scale is 1 at 8 bits and 4 at 10, so 219 × unit spans the luma range over a 16-bit
    // component. At 10 bits, white gives 64.5 + 876 = 940.5, which truncates to 940, and black
    // gives 64.
    const double unit = scale / 65535;
    // The positive weights of Cb and Cr come to 112 × unit, so full blue or full red reaches 240
    // at 8 bits. For grey, each component's three weights cancel, leaving 128 × scale (512 at 10
    // bits).
    const double cb = 112 / (1 - kb) * unit, cr = 112 / (1 - kr) * unit;
    return YCbCrWeights{
        Weights{16 * scale + 0.5, 219 * kr * unit, 219 * kg * unit, 219 * kb * unit},
        Weights{128 * scale + 0.5, -kr * cb, -kg * cb, (1 - kb) * cb},
        Weights{128 * scale + 0.5, (1 - kr) * cr, -kg * cr, -kb * cr},
    };
}

// Two bytes per sample along the row, low byte first.
void store16(std::uint8_t* plane, std::size_t stride, int x, int y, unsigned v) {
    std::uint8_t* p = plane + std::size_t(y) * stride + std::size_t(x) * 2;
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

// The pixels along one direction that make a chroma sample, and their weights.
struct Taps {
    // A shift of 0 takes the one pixel under the sample at weight 1. A shift of 1 takes four
    // pixels weighted 1, 3, 3, 1, which sum to 8.
    Taps(int shift, int size) : count(shift ? 4 : 1), sum(shift ? 8 : 1), size(size), shift(shift) {
        if (shift) weight = {1, 3, 3, 1};
    }
    // The first tap lies one pixel before pixel index << shift, and the clamp repeats the edge.
    // For index 0 and shift 1, the taps read pixels 0, 0, 1 and 2.
    int at(int index, int tap) const { return std::clamp((index << shift) - (shift ? 1 : 0) + tap, 0, size - 1); }

    std::array<unsigned, 4> weight{1, 0, 0, 0};
    int count;
    unsigned sum;
    int size, shift;
};

struct YCbCrLayout {
    int bits;
    // Chroma subsampling as shifts of the width and height.
    int x_shift, y_shift;
    bool alpha;
    // Cb and Cr interleaved in one plane of bytes ('420v'), else a plane each.
    bool interleaved;
};

void convert_ycbcr(const std::uint8_t* rows, std::size_t stride, PixelBuffer& out, const YCbCrLayout& layout,
                   int matrix) {
    const int width = out.width(), height = out.height();
    const YCbCrWeights w = ycbcr_weights(matrix, layout.bits);
    // Above 8 bits, luma goes out as 16-bit samples; at 8 bits, as one byte per pixel.
    const bool wide = layout.bits > 8;
    std::uint8_t* luma = out.writable_plane(0);
    const std::size_t luma_stride = out.bytes_per_row_of_plane(0);
    tbb::parallel_for(0, height, [&](int y) {
        for (int x = 0; x < width; ++x) {
            const Rgba p = load(rows, stride, x, y);
            if (wide) {
                store16(luma, luma_stride, x, y, w.y(p));
            } else {
                luma[std::size_t(y) * luma_stride + std::size_t(x)] = std::uint8_t(w.y(p));
            }
            // Only plane 3 takes alpha, narrowed to 10 bits and stored in 16.
            if (layout.alpha) store16(out.writable_plane(3), out.bytes_per_row_of_plane(3), x, y, narrowed<10>(p.a));
        }
    });
    // Chroma as swscale subsamples it on every other road: centred between the pixels it
    // covers, filtered 1, 3, 3, 1 along each halved direction, the picture's edge repeated.
    const int chroma_width = -((-width) >> layout.x_shift), chroma_height = -((-height) >> layout.y_shift);
    std::uint8_t* cb = out.writable_plane(1);
    std::uint8_t* cr = out.writable_plane(2);
    const std::size_t chroma_stride = out.bytes_per_row_of_plane(1);
    const Taps columns(layout.x_shift, width), lines(layout.y_shift, height);
    // This divides by the total weight: 1/64 for 4:2:0, 1/8 for 4:2:2, and 1 with no subsampling.
    const double norm = 1.0 / (columns.sum * lines.sum);
    tbb::parallel_for(0, chroma_height, [&](int cy) {
        for (int cx = 0; cx < chroma_width; ++cx) {
            // The sums are 64-bit, since they hold up to sixteen taps, each weighted at most 9,
            // times 65535.
            std::uint64_t r = 0, g = 0, b = 0;
            for (int j = 0; j < lines.count; ++j) {
                const int y = lines.at(cy, j);
                for (int i = 0; i < columns.count; ++i) {
                    const Rgba p = load(rows, stride, columns.at(cx, i), y);
                    const unsigned weight = columns.weight[i] * lines.weight[j];
                    r += weight * p.r;
                    g += weight * p.g;
                    b += weight * p.b;
                }
            }
            // The weights are affine and the normalised filter weights sum to one. So weighting
            // the filtered RGB equals filtering each pixel's own Cb and Cr before rounding.
            const double red = double(r) * norm, green = double(g) * norm, blue = double(b) * norm;
            // '420v' keeps Cb and Cr as byte pairs in plane 1. The other layouts write each one as
            // 16-bit samples in its own plane, using plane 1's stride.
            if (layout.interleaved) {
                std::uint8_t* pair = cb + std::size_t(cy) * chroma_stride + std::size_t(cx) * 2;
                pair[0] = std::uint8_t(w.cb(red, green, blue));
                pair[1] = std::uint8_t(w.cr(red, green, blue));
            } else {
                store16(cb, chroma_stride, cx, cy, w.cb(red, green, blue));
                store16(cr, chroma_stride, cx, cy, w.cr(red, green, blue));
            }
        }
    });
}

void convert_bgra(const std::uint8_t* rows, std::size_t stride, PixelBuffer& out) {
    const int width = out.width();
    tbb::parallel_for(0, out.height(), [&](int y) {
        // Four bytes per pixel in B, G, R, A order, each narrowed to 8 bits.
        std::uint8_t* o = out.writable_data() + std::size_t(y) * out.bytes_per_row();
        for (int x = 0; x < width; ++x, o += 4) {
            const Rgba p = load(rows, stride, x, y);
            o[0] = std::uint8_t(narrowed<8>(p.b));
            o[1] = std::uint8_t(narrowed<8>(p.g));
            o[2] = std::uint8_t(narrowed<8>(p.r));
            o[3] = std::uint8_t(narrowed<8>(p.a));
        }
    });
}

}  // namespace

// This must list exactly the cases of convert_rgba64's switch, whose default writes nothing.
bool converts_from_rgba64(FourCC format) {
    return format == pixel_format::bgra || format == pixel_format::ycbcr422_10 ||
           format == pixel_format::aycbcr4444_16 || format == pixel_format::ycbcr420_10_video ||
           format == pixel_format::ycbcr420_8_video;
}

void convert_rgba64(const std::uint8_t* rows, std::size_t stride, PixelBuffer& destination, int matrix) {
    switch (destination.pixel_format()) {
        case pixel_format::bgra: convert_bgra(rows, stride, destination); break;
        // Layouts read {bits, x_shift, y_shift, alpha, interleaved}. 'v210' halves only the width,
        // 'y416' keeps full chroma with alpha, and the 4:2:0 formats halve both directions. Only
        // '420v' is 8-bit and interleaved.
        case pixel_format::ycbcr422_10: convert_ycbcr(rows, stride, destination, {10, 1, 0, false, false}, matrix); break;
        case pixel_format::aycbcr4444_16: convert_ycbcr(rows, stride, destination, {10, 0, 0, true, false}, matrix); break;
        case pixel_format::ycbcr420_10_video:
            convert_ycbcr(rows, stride, destination, {10, 1, 1, false, false}, matrix);
            break;
        case pixel_format::ycbcr420_8_video: convert_ycbcr(rows, stride, destination, {8, 1, 1, false, true}, matrix); break;
        default: break;
    }
}

}  // namespace av::detail
