// The render context that both compositors draw with: a layer transform applied to small
// hand-made pictures in both of its pixel formats, read back pixel by pixel.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>

#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/video_composition.hpp"

namespace {

using Pixel = std::array<float, 4>;

// Builds a picture of the given size by calling `at` once per pixel. Each pixel takes 8 bytes:
// four 16-bit little-endian channels in the order `at` returns them. rgba_half stores half floats;
// the other format stores unsigned 16-bit values scaled by 65535 and rounded, so 0.5 becomes
// lround(32767.5) = 32768.
std::shared_ptr<av::PixelBuffer> picture(int width, int height, av::FourCC format,
                                         const std::function<Pixel(int, int)>& at) {
    auto buffer = av::PixelBuffer::create(width, height, format);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Pixel p = at(x, y);
            // Rows are bytes_per_row apart, which may be more than width × 8, so the row offset
            // uses the stride and the column offset uses 8 bytes per pixel.
            std::uint8_t* out = buffer->writable_data() + std::size_t(y) * buffer->bytes_per_row() + std::size_t(x) * 8;
            for (std::size_t c = 0; c < 4; ++c) {
                const std::uint16_t v = format == av::pixel_format::rgba_half
                                            ? av::detail::float_to_half(p[c])
                                            : std::uint16_t(std::lround(p[c] * 65535.0f));
                // The low byte goes first, the same byte order pixelAt reads back.
                out[2 * c] = std::uint8_t(v);
                out[2 * c + 1] = std::uint8_t(v >> 8);
            }
        }
    return buffer;
}

// Undoes picture's encoding for one pixel. A 16-bit code is divided by 65535, so 65535 reads as
// exactly 1.0, and a half float is widened back to float.
Pixel pixelAt(av::PixelBuffer& buffer, int x, int y) {
    const std::uint8_t* in = buffer.writable_data() + std::size_t(y) * buffer.bytes_per_row() + std::size_t(x) * 8;
    Pixel p;
    for (std::size_t c = 0; c < 4; ++c) {
        const std::uint16_t v = std::uint16_t(in[2 * c] | (in[2 * c + 1] << 8));
        p[c] = buffer.pixel_format() == av::pixel_format::rgba_half ? av::detail::half_to_float(v) : float(v) / 65535.0f;
    }
    return p;
}

// Renders under a layer transform (origin top left), flipped as the compositors flip it.
void render(av::ImageContext& context, const av::PixelBuffer& source, const av::AffineTransform& layer,
            av::PixelBuffer& destination) {
    // The layer sits between two vertical flips, each taking y to height minus y: one uses the
    // source height and the other the destination height. This lets each case write its layer in
    // top-left coordinates.
    const av::AffineTransform t = av::concatenate(
        av::concatenate(av::AffineTransform{1, 0, 0, -1, 0, double(source.height())}, layer),
        av::AffineTransform{1, 0, 0, -1, 0, double(destination.height())});
    ASSERT_TRUE(context.render(source, t, destination).has_value());
}

// Both formats hold 16 bits per channel, so picture and pixelAt handle each with the same 8-byte
// stride.
const av::FourCC formats[] = {av::pixel_format::rgba64_le, av::pixel_format::rgba_half};

std::string formatName(av::FourCC format) { return format == av::pixel_format::rgba_half ? "RGhA" : "l64r"; }

// A one-pixel checkerboard in red and green, a ramp across in blue, opaque: reduced, red and
// green must become an even grey under every orientation the layer transform can take, the ramp
// must run the way the transform turns it, and exactly the pixels whose centres the picture
// covers must show it.
TEST(ImageContext, ReductionsFilterUnderEveryOrientation) {
    // With a factor of 1/3, the 48 × 24 source becomes exactly 16 × 8.
    constexpr int sw = 48, sh = 24;
    const auto board = [](int x, int y) {
        // Red and green equal v, which alternates 0 and 1 between neighbours. Blue is the column
        // centre over the width, so column 0 has 0.5/48 and column 47 has 47.5/48.
        const float v = float((x + y) % 2);
        return Pixel{v, v, (x + 0.5f) / sw, 1};
    };
    // c30 and s30 are cos 30° and sin 30°, each divided by 3, so the free rotation turns by 30°
    // and reduces by 3 in one matrix.
    const double third = 1.0 / 3, c30 = std::cos(std::numbers::pi / 6) / 3, s30 = std::sin(std::numbers::pi / 6) / 3;
    struct Case {
        const char* name;
        av::AffineTransform layer;
        int width, height;
    };
    // In the quarter turn, source (0,0) lands at (8,0), (48,0) at (8,16) and (0,24) at (0,0), so
    // the 8 × 16 destination holds it exactly. The 30° case keeps every corner inside 28 × 24; for
    // example, (48,24) lands near (21.9,16.9).
    const Case cases[] = {
        {"reduced by 3", {third, 0, 0, third, 0, 0}, 16, 8},
        {"quarter turn", {0, third, -third, 0, 8, 0}, 8, 16},
        {"half turn", {-third, 0, 0, -third, 16, 8}, 16, 8},
        {"three quarter turn, mirrored", {0, -third, -third, 0, 8, 16}, 8, 16},
        // 48×24 into 27×27: 27×13.5, centred with bands of 6.75 rows.
        {"letterboxed", {0.5625, 0, 0, 0.5625, 0, 6.75}, 27, 27},
        {"free rotation", {c30, s30, -s30, c30, 12, 2}, 28, 24},
    };
    for (const av::FourCC format : formats)
        for (const Case& c : cases) {
            SCOPED_TRACE(formatName(format) + " " + c.name);
            const auto source = picture(sw, sh, format, board);
            auto destination = av::PixelBuffer::create(c.width, c.height, format);
            av::ImageContext context;
            render(context, *source, c.layer, *destination);
            // back takes a destination pixel centre to its source position. It uses only the
            // layer, because the two flips in render cancel out once both grids are read top-left.
            const av::AffineTransform back = av::inverted(c.layer);
            int shown = 0;
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
                    const double sx = back.a * (x + 0.5) + back.c * (y + 0.5) + back.tx;
                    const double sy = back.b * (x + 0.5) + back.d * (y + 0.5) + back.ty;
                    const Pixel p = pixelAt(*destination, x, y);
                    // The source range is half-open, so a centre that lands exactly on x = 48
                    // counts as outside. Such pixels must be exactly transparent black, which
                    // shows that nothing bleeds past the picture's edge.
                    if (!(sx >= 0 && sx < sw && sy >= 0 && sy < sh)) {
                        ASSERT_EQ(p, (Pixel{0, 0, 0, 0}));
                        continue;
                    }
                    ++shown;
                    ASSERT_NEAR(p[3], 1, 1e-3);
                    ASSERT_NEAR(p[0], 0.5, 0.03);
                    ASSERT_NEAR(p[1], 0.5, 0.03);
                    // Blue in the source is close to column centre over the width, so the blue
                    // expected at the mapped position shows the ramp turned and mirrored with the
                    // transform.
                    ASSERT_NEAR(p[2], sx / sw, 0.03);
                }
            // The absolute determinant times the source area is the destination area covered.
            // Reduced by 3 gives 1152/9 = 128, all of 16 × 8; letterboxed gives 0.5625² × 1152 =
            // 364.5, which is 27 × 13.5. Requiring more than 80% of it stops the test passing with
            // few pixels checked.
            const double area = std::abs(c.layer.a * c.layer.d - c.layer.b * c.layer.c) * sw * sh;
            EXPECT_GT(shown, 0.8 * area);
        }
}

// White where opaque and black where transparent: reduced, transparent squares lend no colour,
// so what is left is white at half opacity, as it was shown.
TEST(ImageContext, TransparentPixelsLendNoColour) {
    for (const av::FourCC format : formats) {
        SCOPED_TRACE(formatName(format));
        // v goes into all four channels, so opaque white alternates with transparent black. Red
        // must stay near 1 while alpha averages to about 0.5, so the black squares may not darken
        // the colour.
        const auto source = picture(48, 24, format, [](int x, int y) {
            const float v = float((x + y) % 2);
            return Pixel{v, v, v, v};
        });
        auto destination = av::PixelBuffer::create(16, 8, format);
        av::ImageContext context;
        render(context, *source, av::scale(1.0 / 3, 1.0 / 3), *destination);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) {
                const Pixel p = pixelAt(*destination, x, y);
                EXPECT_NEAR(p[0], 1, 0.02) << x << "," << y;
                EXPECT_NEAR(p[3], 0.5, 0.02) << x << "," << y;
            }
    }
}

// quarter_turn must accept a matrix whose linear part is one uniform scale of a right-angle turn
// or mirror. It returns that turn at unit size, snapped exactly and with no translation, and it
// returns nullopt for eighth turns, shears, uneven scales, zero and NaN.
TEST(QuarterTurn, OnlyWholeTurnsAndMirrorsAtAnyScale) {
    struct Case {
        const char* name;
        av::AffineTransform matrix;
        std::optional<std::array<double, 4>> turn;
    };
    const Case cases[] = {
        {"identity", {}, {{1, 0, 0, 1}}},
        {"a quarter turn, moved", {0, 1, -1, 0, 1080, 0}, {{0, 1, -1, 0}}},
        {"a half turn at twice the size", {-2, 0, 0, -2, 0, 0}, {{-1, 0, 0, -1}}},
        {"a mirror", {-1, 0, 0, 1, 0, 0}, {{-1, 0, 0, 1}}},
        {"a turn read from 16.16 with rounding", {1.0 / 65536, 0.99998, -1, 0, 0, 0}, {{0, 1, -1, 0}}},
        {"an eighth turn", {0.7071, 0.7071, -0.7071, 0.7071, 0, 0}, std::nullopt},
        {"a shear", {1, 0, 0.5, 1, 0, 0}, std::nullopt},
        {"one axis scaled", {2, 0, 0, 1, 0, 0}, std::nullopt},
        {"nothing", {0, 0, 0, 0, 0, 0}, std::nullopt},
        {"not a number", {std::nan(""), 0, 0, 1, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto turn = av::quarter_turn(c.matrix);
        ASSERT_EQ(turn.has_value(), c.turn.has_value());
        if (!turn) continue;
        // Exact equality is intended: the 16.16 case with 1/65536 and 0.99998 must come back as
        // exactly {0, 1, -1, 0}.
        EXPECT_EQ((std::array<double, 4>{turn->a, turn->b, turn->c, turn->d}), *c.turn);
        EXPECT_EQ(turn->tx, 0);
        EXPECT_EQ(turn->ty, 0);
    }
}

}  // namespace
