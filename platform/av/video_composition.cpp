#include "platform/av/video_composition.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include <tbb/parallel_for.h>

#include "platform/av/ffmpeg_support.hpp"

namespace av {

AffineTransform concatenate(const AffineTransform& t1, const AffineTransform& t2) {
    AffineTransform r;
    r.a = t1.a * t2.a + t1.b * t2.c;
    r.b = t1.a * t2.b + t1.b * t2.d;
    r.c = t1.c * t2.a + t1.d * t2.c;
    r.d = t1.c * t2.b + t1.d * t2.d;
    r.tx = t1.tx * t2.a + t1.ty * t2.c + t2.tx;
    r.ty = t1.tx * t2.b + t1.ty * t2.d + t2.ty;
    return r;
}

std::optional<AffineTransform> quarter_turn(const AffineTransform& t) {
    const double scale = std::max({std::fabs(t.a), std::fabs(t.b), std::fabs(t.c), std::fabs(t.d)});
    if (!(scale > 0 && std::isfinite(scale))) return std::nullopt;
    double unit[4] = {t.a / scale, t.b / scale, t.c / scale, t.d / scale};
    for (double& v : unit) {
        const double whole = std::round(v);
        if (!(std::fabs(v - whole) <= 1e-3)) return std::nullopt;
        v = whole + 0.0;  // no negative zero
    }
    const bool straight = unit[1] == 0 && unit[2] == 0 && unit[0] != 0 && unit[3] != 0;
    const bool across = unit[0] == 0 && unit[3] == 0 && unit[1] != 0 && unit[2] != 0;
    if (!straight && !across) return std::nullopt;
    return AffineTransform{unit[0], unit[1], unit[2], unit[3], 0, 0};
}

AffineTransform inverted(const AffineTransform& t) {
    const double det = t.a * t.d - t.b * t.c;
    if (det == 0 || !std::isfinite(det)) return t;
    AffineTransform r;
    r.a = t.d / det;
    r.b = -t.b / det;
    r.c = -t.c / det;
    r.d = t.a / det;
    r.tx = -(r.a * t.tx + r.c * t.ty);
    r.ty = -(r.b * t.tx + r.d * t.ty);
    return r;
}

Rect apply(const AffineTransform& t, const Rect& r) {
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    for (double x : {r.x, r.x + r.width}) {
        for (double y : {r.y, r.y + r.height}) {
            const double px = t.a * x + t.c * y + t.tx;
            const double py = t.b * x + t.d * y + t.ty;
            min_x = std::min(min_x, px);
            max_x = std::max(max_x, px);
            min_y = std::min(min_y, py);
            max_y = std::max(max_y, py);
        }
    }
    return Rect{min_x, min_y, max_x - min_x, max_y - min_y};
}

namespace {

bool renderable(const PixelBuffer& b) {
    return (b.pixel_format() == pixel_format::rgba_half || b.pixel_format() == pixel_format::rgba64_le) &&
           b.plane_count() == 1 && b.width() > 0 && b.height() > 0 &&
           b.bytes_per_row() >= std::size_t(b.width()) * 8 && b.data_size() >= b.bytes_per_row() * std::size_t(b.height());
}

// Four channels of 16-bit little-endian samples, interleaved (a buffer) or in planes (a
// resampled picture).
struct Samples {
    std::array<const std::uint8_t*, 4> channel{};
    std::size_t pixel_step = 8;
    std::size_t row_stride = 0;
    int width = 0, height = 0;
    bool half = false;
    // Colour multiplied by alpha, as a resampled picture holds it.
    bool premultiplied = false;

    float load(int c, int x, int y) const {
        const std::uint8_t* p = channel[std::size_t(c)] + std::size_t(y) * row_stride + std::size_t(x) * pixel_step;
        const std::uint16_t v = std::uint16_t(p[0] | (p[1] << 8));
        return half ? detail::half_to_float(v) : float(v) / 65535.0f;
    }

    // The straight (not premultiplied) colour and alpha at (x, y), pixel centres at halves.
    // Neighbours are mixed weighted by their alpha, so transparent pixels lend the mix no
    // colour; a centre on the grid takes its pixel as it is.
    void sample(double x, double y, float px[4]) const {
        const double u = std::clamp(x - 0.5, 0.0, double(width - 1));
        const double v = std::clamp(y - 0.5, 0.0, double(height - 1));
        const int x0 = int(u), y0 = int(v);
        const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
        const float fx = float(u - x0), fy = float(v - y0);
        if (fx == 0 && fy == 0) {
            for (int c = 0; c < 4; ++c) px[c] = load(c, x0, y0);
            if (premultiplied) unpremultiply(px);
            return;
        }
        const int xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
        const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        float sum[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            const float alpha = load(3, xs[k], ys[k]);
            sum[3] += weights[k] * alpha;
            for (int c = 0; c < 3; ++c) sum[c] += weights[k] * load(c, xs[k], ys[k]) * (premultiplied ? 1 : alpha);
        }
        for (int c = 0; c < 4; ++c) px[c] = sum[c];
        unpremultiply(px);
    }

    void unpremultiply(float px[4]) const {
        for (int c = 0; c < 3; ++c) {
            px[c] = px[3] > 0 ? px[c] / px[3] : 0;
            // Ringing can leave a resampled pixel a little more colour than alpha.
            if (premultiplied) px[c] = std::min(px[c], 1.0f);
        }
    }
};

// A level of 0 to 1 as a 16-bit sample, rounded as lround rounds it (NaN becomes 0). Inline,
// since it runs for every channel of every pixel: a float plus a half is exact in double, so
// truncating the sum rounds halves away from zero.
std::uint16_t unorm16(float level) {
    const float scaled = std::min(level, 1.0f) * 65535.0f;
    return scaled > 0 ? std::uint16_t(double(scaled) + 0.5) : 0;
}

void store(std::uint8_t* p, float value, bool half) {
    const std::uint16_t v = half ? detail::float_to_half(value) : unorm16(value);
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

// The size the picture is resampled to, and the transform that places that resampled picture
// in the destination; both transforms map pixel coordinates with the origin at the top left.
struct Placement {
    int width = 0, height = 0;
    AffineTransform transform;
};

// Scaling, quarter turns, mirroring and moving map pixel rows and columns onto rows and
// columns: the picture is scaled to the whole pixels whose centres it covers and copied there,
// so nothing is filtered twice. Nullopt for any other transform, and for a picture that does
// not lie within the destination.
std::optional<Placement> grid_placement(const AffineTransform& t, int sw, int sh, int dw, int dh) {
    const double tiny = 1e-9 * std::max({std::abs(t.a), std::abs(t.b), std::abs(t.c), std::abs(t.d)});
    const bool straight = std::abs(t.b) <= tiny && std::abs(t.c) <= tiny;
    const bool turned = std::abs(t.a) <= tiny && std::abs(t.d) <= tiny;
    if (!straight && !turned) return std::nullopt;
    const Rect r = apply(t, Rect{0, 0, double(sw), double(sh)});
    const double x0 = std::ceil(r.x - 0.5), x1 = std::ceil(r.x + r.width - 0.5);
    const double y0 = std::ceil(r.y - 0.5), y1 = std::ceil(r.y + r.height - 0.5);
    if (!(x0 >= 0 && y0 >= 0 && x1 <= dw && y1 <= dh && x1 > x0 && y1 > y0)) return std::nullopt;
    const auto sign = [](double v) { return v > 0 ? 1.0 : -1.0; };
    if (straight) {
        return Placement{int(x1 - x0), int(y1 - y0),
                         AffineTransform{sign(t.a), 0, 0, sign(t.d), t.a > 0 ? x0 : x1, t.d > 0 ? y0 : y1}};
    }
    return Placement{int(y1 - y0), int(x1 - x0),
                     AffineTransform{0, sign(t.b), sign(t.c), 0, t.c > 0 ? x0 : x1, t.b > 0 ? y0 : y1}};
}

// A free rotation or a shear: the picture is reduced by the transform's scale along each of
// its axes, and the rest of the transform is sampled. Enlarging is left to that sampling.
Placement reduced_placement(const AffineTransform& t, int sw, int sh) {
    const auto reduced = [](int size, double factor) {
        return int(std::clamp(std::round(double(size) * factor), 1.0, double(size)));
    };
    const int w = reduced(sw, std::hypot(t.a, t.b)), h = reduced(sh, std::hypot(t.c, t.d));
    return Placement{w, h, concatenate(scale(double(sw) / w, double(sh) / h), t)};
}

// The picture is rendered in the stand-in's planar 4:4:4:4 format, which swscale scales plane
// by plane without any colour arithmetic (its packed and planar RGB formats pass through YCbCr).
constexpr AVPixelFormat planar_format = AV_PIX_FMT_YUVA444P16LE;
// Bicubic as FFmpeg's scale filter uses it; exact rounding, and the same bytes on every machine.
constexpr int resampling_flags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT;

Error scaling_error(int code) {
    return make_error(operation_not_allowed, "Cannot render the image: the picture cannot be scaled",
                      detail::ffmpeg_error_text(code));
}

detail::Frame planar_frame(int width, int height) {
    detail::Frame f(av_frame_alloc());
    if (!f) return f;
    f->format = planar_format;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), 64) < 0) f.reset();
    return f;
}

}  // namespace

struct ImageContext::Scaling {
    detail::Scaler scaler;
    detail::Frame source, scaled;
    int source_width = 0, source_height = 0;

    // The picture resampled to `width` × `height`, or an error.
    Result<Samples> resample(const Samples& in, int width, int height) {
        if (!scaler || !source || !scaled || source_width != in.width || source_height != in.height ||
            scaled->width != width || scaled->height != height) {
            scaler.reset();
            int failure = 0;
            scaler = detail::make_scaler(in.width, in.height, width, height, planar_format, planar_format,
                                         resampling_flags, detail::reader_threads(), &failure);
            source = planar_frame(in.width, in.height);
            scaled = planar_frame(width, height);
            if (!scaler || !source || !scaled) {
                scaler.reset();
                return std::unexpected(scaling_error(failure != 0 ? failure : AVERROR(ENOMEM)));
            }
            source_width = in.width;
            source_height = in.height;
        }
        // Filtered with colour premultiplied by alpha, so that transparent pixels lend their
        // neighbours no colour.
        const auto unit = [](float v) { return v > 0 ? std::min(v, 1.0f) : 0.0f; };  // NaN becomes 0
        tbb::parallel_for(0, in.height, [&](int y) {
            std::array<std::uint16_t*, 4> rows;
            for (std::size_t c = 0; c < 4; ++c) {
                rows[c] = reinterpret_cast<std::uint16_t*>(source->data[c] + std::ptrdiff_t(y) * source->linesize[c]);
            }
            for (int x = 0; x < in.width; ++x) {
                const float alpha = unit(in.load(3, x, y));
                for (int c = 0; c < 3; ++c) {
                    rows[std::size_t(c)][x] = unorm16(unit(in.load(c, x, y)) * alpha);
                }
                rows[3][x] = unorm16(alpha);
            }
        });
        if (const int code = sws_scale_frame(scaler.get(), scaled.get(), source.get()); code < 0) {
            return std::unexpected(scaling_error(code));
        }
        Samples out;
        for (std::size_t c = 0; c < 4; ++c) out.channel[c] = scaled->data[c];
        out.pixel_step = 2;
        out.row_stride = std::size_t(scaled->linesize[0]);
        out.width = width;
        out.height = height;
        out.premultiplied = true;
        return out;
    }
};

ImageContext::ImageContext() = default;
ImageContext::~ImageContext() = default;

Result<void> ImageContext::render(const PixelBuffer& source, const AffineTransform& transform,
                                  PixelBuffer& destination) {
    if (!renderable(source) || !renderable(destination)) {
        return std::unexpected(make_error(operation_not_allowed, "Cannot render the image: unsupported pixel buffer"));
    }
    const int dw = destination.width(), dh = destination.height();
    const int sw = source.width(), sh = source.height();
    const bool half_out = destination.pixel_format() == pixel_format::rgba_half;
    std::uint8_t* out = destination.writable_data();
    const std::size_t out_row = destination.bytes_per_row();
    // The same transform with the origins at the top left, where rows are stored.
    const AffineTransform t = concatenate(concatenate(AffineTransform{1, 0, 0, -1, 0, double(sh)}, transform),
                                          AffineTransform{1, 0, 0, -1, 0, double(dh)});
    const double det = t.a * t.d - t.b * t.c;
    if (det == 0 || !std::isfinite(det) || !std::isfinite(t.tx) || !std::isfinite(t.ty)) {
        for (int y = 0; y < dh; ++y) std::memset(out + std::size_t(y) * out_row, 0, std::size_t(dw) * 8);
        return {};
    }
    Samples picture;
    // The source's bytes are read through its owner; the renderer never writes them.
    const std::uint8_t* in = const_cast<PixelBuffer&>(source).writable_data();
    for (std::size_t c = 0; c < 4; ++c) picture.channel[c] = in + 2 * c;
    picture.row_stride = source.bytes_per_row();
    picture.width = sw;
    picture.height = sh;
    picture.half = source.pixel_format() == pixel_format::rgba_half;

    const Placement placement = grid_placement(t, sw, sh, dw, dh).value_or(reduced_placement(t, sw, sh));
    std::lock_guard lock(mutex_);
    if (placement.width != sw || placement.height != sh) {
        if (!scaling_) scaling_ = std::make_unique<Scaling>();
        auto resampled = scaling_->resample(picture, placement.width, placement.height);
        if (!resampled) return std::unexpected(resampled.error());
        picture = *resampled;
    }
    const AffineTransform inv = inverted(placement.transform);
    tbb::parallel_for(0, dh, [&](int row) {
        std::uint8_t* o = out + std::size_t(row) * out_row;
        const double y = row + 0.5;
        for (int col = 0; col < dw; ++col) {
            const double x = col + 0.5;
            const double sx = inv.a * x + inv.c * y + inv.tx;
            const double sy = inv.b * x + inv.d * y + inv.ty;
            float px[4] = {0, 0, 0, 0};
            if (sx >= 0 && sx < picture.width && sy >= 0 && sy < picture.height) picture.sample(sx, sy, px);
            for (int c = 0; c < 4; ++c) store(o + std::size_t(col) * 8 + 2 * c, px[c], half_out);
        }
    });
    return {};
}

}  // namespace av
