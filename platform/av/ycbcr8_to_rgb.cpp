#include "platform/av/ycbcr8_to_rgb.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace av::detail {

namespace {

struct Layout {
    bool vertical_halves = false;
    // Cb and Cr interleaved in plane 1, and in which order.
    bool interleaved = false;
    bool cr_first = false;
};

bool layout_of(AVPixelFormat format, Layout& layout) {
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P: layout = {true, false, false}; return true;
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P: layout = {false, false, false}; return true;
        case AV_PIX_FMT_NV12: layout = {true, true, false}; return true;
        case AV_PIX_FMT_NV21: layout = {true, true, true}; return true;
        default: return false;
    }
}

// swscale's roundToInt16.
int round_to_int16(std::int64_t f) {
    const std::int64_t r = (f + (1 << 15)) >> 16;
    return r < -0x7FFF ? -0x8000 : r > 0x7FFF ? 0x7FFF : int(r);
}

// swscale's integer matrix (its yuv2rgb_c_init_tables at neutral brightness, contrast and
// saturation). swscale sums a component as (luma << 9 less an offset) × `y` + 2^21 plus
// (chroma << 6) × its weight, in unsigned 32-bit arithmetic, whose wrapping its clipping then
// reads (white with the strongest blue at video range comes out with no blue at all). Here a
// chroma step is the sum of two rows of horizontally interpolated chroma (each 1 × a neighbour +
// 3 × the nearest sample) less 1024, the same value << 6 as swscale's; every sum is 64 × (8 ×
// luma × `y` + the chroma products) + `offset`, the inner part in 32 bits without overflow and
// the rest wrapping as swscale's does.
struct Coefficients {
    std::int32_t y, v_r, v_g, u_g, u_b;
    std::uint32_t offset;
};

Coefficients coefficients(int matrix, bool full_range) {
    const int* table = sws_getCoefficients(matrix);
    std::int64_t crv = table[0], cbu = table[1], cgu = -table[2], cgv = -table[3], cy = 1 << 16, oy = 0;
    if (!full_range) {
        cy = cy * 255 / 219;
        oy = 16 << 16;
    } else {
        crv = crv * 224 / 255;
        cbu = cbu * 224 / 255;
        cgu = cgu * 224 / 255;
        cgv = cgv * 224 / 255;
    }
    const std::int32_t y = round_to_int16(cy * 8192), y_offset = round_to_int16(oy * 512);
    return Coefficients{y,
                        round_to_int16(crv * 8192),
                        round_to_int16(cgv * 8192),
                        round_to_int16(cgu * 8192),
                        round_to_int16(cbu * 8192),
                        std::uint32_t((1 << 21) - std::int64_t(y_offset) * y)};
}

// One output row: its luma, the two interpolated chroma rows of each of Cb and Cr whose sum it
// takes (the same row twice where it takes one), and where it goes.
struct Row {
    const std::uint8_t* luma;
    const std::int16_t *cb0, *cb1, *cr0, *cr1;
    std::uint8_t* out;
    int width;
};

// A component's inner sum to swscale's byte: wrapped to its 2^30 scale and clipped as it clips.
inline std::uint32_t component_byte(std::int32_t inner, std::uint32_t offset) {
    const std::int32_t v = std::int32_t(std::uint32_t(inner) * 64 + offset) >> 22;
    return std::uint32_t(std::clamp(v, 0, 255));
}

template <bool bgra>
void convert_pixels(const Row& row, int from, const Coefficients& k) {
    for (int x = from; x < row.width; ++x) {
        const std::int32_t y = 8 * row.luma[x] * k.y;
        const std::int32_t u = row.cb0[x] + row.cb1[x] - 1024, v = row.cr0[x] + row.cr1[x] - 1024;
        const std::uint32_t r = component_byte(y + v * k.v_r, k.offset);
        const std::uint32_t g = component_byte(y + v * k.v_g + u * k.u_g, k.offset);
        const std::uint32_t b = component_byte(y + u * k.u_b, k.offset);
        const std::uint32_t p = bgra ? (b | g << 8 | r << 16 | 0xFF000000u) : (r | g << 8 | b << 16 | 0xFF000000u);
        std::memcpy(row.out + std::size_t(x) * 4, &p, 4);
    }
}

// The AVX2 road, built for AVX2 whatever the build's baseline and taken where the processor has it.
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

__m256i weight_pair(std::int32_t first, std::int32_t second) {
    return _mm256_set1_epi32(std::int32_t(std::uint32_t(std::uint16_t(second)) << 16 | std::uint16_t(first)));
}

__m256i load_steps(const std::int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Inner sums of pixels 0-3 and 8-11 (`low`) and 4-7 and 12-15 (`high`) to bytes in 16-bit lanes,
// in order: 64 × sum + offset, wrapping, >> 22, clipped.
__m256i component_bytes(__m256i low, __m256i high, __m256i offset) {
    low = _mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(low, 6), offset), 22);
    high = _mm256_srai_epi32(_mm256_add_epi32(_mm256_slli_epi32(high, 6), offset), 22);
    const __m256i packed = _mm256_packs_epi32(low, high);
    return _mm256_min_epi16(_mm256_max_epi16(packed, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// Sixteen pixels at a time: 8 × luma and a chroma step side by side in 16-bit pairs, whose
// products with a pair of weights one instruction sums.
template <bool bgra>
void convert_row_avx2(const Row& row, const Coefficients& k) {
    const __m256i w_r = weight_pair(k.y, k.v_r), w_g = weight_pair(k.y, k.v_g), w_u_g = weight_pair(k.u_g, 0),
                  w_b = weight_pair(k.y, k.u_b);
    const __m256i offset = _mm256_set1_epi32(std::int32_t(k.offset)), bias = _mm256_set1_epi16(1024);
    const __m256i zero = _mm256_setzero_si256(), opaque = _mm256_set1_epi16(-256);
    int x = 0;
    for (; x + 16 <= row.width; x += 16) {
        const __m256i y = _mm256_slli_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.luma + x))), 3);
        const __m256i u = _mm256_sub_epi16(_mm256_add_epi16(load_steps(row.cb0 + x), load_steps(row.cb1 + x)), bias);
        const __m256i v = _mm256_sub_epi16(_mm256_add_epi16(load_steps(row.cr0 + x), load_steps(row.cr1 + x)), bias);
        const __m256i yv_low = _mm256_unpacklo_epi16(y, v), yv_high = _mm256_unpackhi_epi16(y, v);
        const __m256i yu_low = _mm256_unpacklo_epi16(y, u), yu_high = _mm256_unpackhi_epi16(y, u);
        const __m256i u_low = _mm256_unpacklo_epi16(u, zero), u_high = _mm256_unpackhi_epi16(u, zero);
        const __m256i r = component_bytes(_mm256_madd_epi16(yv_low, w_r), _mm256_madd_epi16(yv_high, w_r), offset);
        const __m256i g =
            component_bytes(_mm256_add_epi32(_mm256_madd_epi16(yv_low, w_g), _mm256_madd_epi16(u_low, w_u_g)),
                            _mm256_add_epi32(_mm256_madd_epi16(yv_high, w_g), _mm256_madd_epi16(u_high, w_u_g)), offset);
        const __m256i b = component_bytes(_mm256_madd_epi16(yu_low, w_b), _mm256_madd_epi16(yu_high, w_b), offset);
        const __m256i first_two = _mm256_or_si256(bgra ? b : r, _mm256_slli_epi16(g, 8));
        const __m256i last_two = _mm256_or_si256(bgra ? r : b, opaque);
        // Pixels 0-3 and 8-11, then 4-7 and 12-15.
        const __m256i low = _mm256_unpacklo_epi16(first_two, last_two);
        const __m256i high = _mm256_unpackhi_epi16(first_two, last_two);
        auto* out = reinterpret_cast<__m256i*>(row.out + std::size_t(x) * 4);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(low, high, 0x31));
    }
    convert_pixels<bgra>(row, x, k);
}

#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

using RowKernel = void (*)(const Row&, const Coefficients&);

RowKernel row_kernel(bool bgra) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return bgra ? convert_row_avx2<true> : convert_row_avx2<false>;
    return bgra ? [](const Row& row, const Coefficients& k) { convert_pixels<true>(row, 0, k); }
                : [](const Row& row, const Coefficients& k) { convert_pixels<false>(row, 0, k); };
}

// A row of chroma samples interpolated to the full width as swscale's bilinear filter does it
// (each output centred between two samples, 3:1 toward the nearer), in units of 1/4 sample.
void interpolate(const std::uint8_t* c, int count, std::int16_t* out) {
    const auto at = [&](int k) { return std::int16_t(c[std::clamp(k, 0, count - 1)]); };
    const auto widened = [](const std::uint8_t* p) {
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    };
    out[0] = std::int16_t(at(0) * 4);
    out[1] = std::int16_t(3 * at(0) + at(1));
    int k = 1;
    for (; k + 8 < count; k += 8) {
        const __m128i mid = widened(c + k), thrice = _mm_add_epi16(_mm_add_epi16(mid, mid), mid);
        const __m128i even = _mm_add_epi16(widened(c + k - 1), thrice), odd = _mm_add_epi16(thrice, widened(c + k + 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm_unpacklo_epi16(even, odd));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k + 8), _mm_unpackhi_epi16(even, odd));
    }
    for (; k < count; ++k) {
        out[2 * k] = std::int16_t(at(k - 1) + 3 * at(k));
        out[2 * k + 1] = std::int16_t(3 * at(k) + at(k + 1));
    }
}

// The interpolated Cb and Cr of the chroma rows a run of output rows needs, two at a time.
class ChromaRows {
public:
    ChromaRows(const AVFrame& f, const Layout& layout)
        : f_(f), layout_(layout), width_(f.width), count_(f.width / 2),
          rows_(std::size_t(4) * std::size_t(width_)), split_(layout.interleaved ? std::size_t(2) * count_ : 0) {}

    // Cb and Cr of chroma row `index`.
    std::pair<const std::int16_t*, const std::int16_t*> get(int index) {
        const int slot = index & 1;
        std::int16_t* cb = rows_.data() + std::size_t(2 * slot) * std::size_t(width_);
        std::int16_t* cr = cb + width_;
        if (held_[slot] != index) {
            const std::uint8_t* plane1 = f_.data[1] + std::ptrdiff_t(index) * f_.linesize[1];
            if (layout_.interleaved) {
                std::uint8_t* first = split_.data();
                std::uint8_t* second = first + count_;
                for (int k = 0; k < count_; ++k) {
                    first[k] = plane1[2 * k];
                    second[k] = plane1[2 * k + 1];
                }
                interpolate(layout_.cr_first ? second : first, count_, cb);
                interpolate(layout_.cr_first ? first : second, count_, cr);
            } else {
                interpolate(plane1, count_, cb);
                interpolate(f_.data[2] + std::ptrdiff_t(index) * f_.linesize[2], count_, cr);
            }
            held_[slot] = index;
        }
        return {cb, cr};
    }

private:
    const AVFrame& f_;
    Layout layout_;
    int width_, count_;
    std::vector<std::int16_t> rows_;
    std::vector<std::uint8_t> split_;
    int held_[2] = {-1, -1};
};

}  // namespace

bool converts_ycbcr8_to_rgb(AVPixelFormat source, int width, int height, AVPixelFormat destination) {
    Layout layout;
    if ((destination != AV_PIX_FMT_BGRA && destination != AV_PIX_FMT_RGBA) || !layout_of(source, layout)) return false;
    return width >= 8 && height >= 8 && width % 2 == 0 && (!layout.vertical_halves || height % 2 == 0);
}

void convert_ycbcr8_to_rgb(const AVFrame& f, int matrix, bool full_range, AVPixelFormat destination,
                           std::uint8_t* rows, std::size_t stride) {
    Layout layout;
    layout_of(AVPixelFormat(f.format), layout);
    const Coefficients k = coefficients(matrix, full_range);
    const RowKernel kernel = row_kernel(destination == AV_PIX_FMT_BGRA);
    const int chroma_height = layout.vertical_halves ? f.height / 2 : f.height;
    // Runs of rows, so each interpolates the chroma rows it needs about once.
    constexpr int rows_per_run = 32;
    tbb::parallel_for(tbb::blocked_range<int>(0, f.height, rows_per_run), [&](const tbb::blocked_range<int>& run) {
        ChromaRows chroma(f, layout);
        for (int y = run.begin(); y < run.end(); ++y) {
            // swscale's vertical filter weighs two chroma rows 3:1 or 1:3, and its output for
            // weights of that shape takes the nearer row alone where the first row weighs more,
            // else the average of the two: the first row and odd rows take one row (the edge
            // rows at the bottom two), even rows two.
            int first = y, second = y;
            if (layout.vertical_halves) {
                const int half = y / 2;
                first = second = half;
                if (y > 0 && (y % 2 == 0 || half + 1 >= chroma_height)) first = half - 1;
            }
            const auto [cb0, cr0] = chroma.get(first);
            const auto [cb1, cr1] = chroma.get(second);
            kernel(Row{f.data[0] + std::ptrdiff_t(y) * f.linesize[0], cb0, cb1, cr0, cr1,
                       rows + std::size_t(y) * stride, f.width},
                   k);
        }
    });
}

}  // namespace av::detail
