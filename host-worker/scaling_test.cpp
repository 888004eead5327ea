// host-worker's scaled outputs: pictures made at test time, converted with a size change on a
// system-writer road (the built-in compositor) and on an SDK road that keeps alpha (the
// alpha-preserving compositor), read back by FFmpeg's decoders and held against FFmpeg's own
// scale filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testing/colour.hpp"
#include "host-worker/convert_testing.hpp"
#include "testing/fixtures.hpp"
#include "testing/quality.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::run_command;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

using host_worker::testing::hostWorker;

std::string sizeOptions(int width, int height) {
    return R"({"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) + "}";
}

// One frame of packed 8-bit RGBA stored losslessly (PNG), with alpha or without.
void writeRgba(const fs::path& movie, const std::vector<std::uint8_t>& rgba, int width, int height, bool alpha) {
    const fs::path raw = movie.string() + ".rgba";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
    }
    run_command("ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s " + std::to_string(width) + "x" +
                std::to_string(height) + " -r 25 -i " + shell_quoted(raw) + " -frames:v 1 -c:v png -pix_fmt " +
                (alpha ? "rgba " : "rgb24 ") + shell_quoted(movie));
    fs::remove(raw);
}

// The first frame as FFmpeg reads it, packed 8-bit RGBA: YCbCr honouring the movie's tags,
// RGB formats as they are.
std::vector<std::uint8_t> readRgba(const fs::path& movie, bool alpha, std::size_t pixels) {
    std::vector<std::uint8_t> rgba;
    if (alpha) {
        const fs::path raw = movie.string() + ".decoded";
        run_command("ffmpeg -v error -y -i " + shell_quoted(movie) + " -frames:v 1 -f rawvideo -pix_fmt rgba " +
                    shell_quoted(raw));
        std::ifstream in(raw, std::ios::binary);
        rgba.assign(std::istreambuf_iterator<char>(in), {});
    } else {
        const auto rgb = fqc::testing::ffmpeg_rgb(movie);
        for (std::size_t i = 0; i + 3 <= rgb.size(); i += 3)
            rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    }
    rgba.resize(std::min(rgba.size(), pixels * 4));
    return rgba;
}

std::vector<std::uint8_t> channel(const std::vector<std::uint8_t>& rgba, std::size_t c) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = c; i < rgba.size(); i += 4) out.push_back(rgba[i]);
    return out;
}

// A picture with the statistics of a natural one: the dead-leaves model, discs of random colour
// and of sizes spread as a power law, each hiding those laid after it, with the 1/f spectrum and
// the sharp edges of natural pictures. Positions are in picture widths, so the scene is the same
// at any size of the same shape; each pixel is the mean of `samples` × `samples` points over its
// area, as a camera's pixel would see it. Alpha, when asked for, is a gentle ramp.
std::vector<std::uint8_t> naturalPicture(int width, int height, int samples, bool alpha) {
    const int cw = width * samples, ch = height * samples;
    std::vector<std::array<float, 3>> canvas(std::size_t(cw) * std::size_t(ch), {128, 128, 128});
    std::vector<bool> covered(canvas.size());
    std::mt19937 random(20240607);
    const auto unit = [&random] { return double(random() >> 8) / 16777216.0; };
    constexpr double smallest = 0.004, largest = 0.15;
    for (int disc = 0; disc < 4000; ++disc) {
        // Radii with density r^-3 between the two bounds.
        const double r =
            1 / std::sqrt(1 / (smallest * smallest) - unit() * (1 / (smallest * smallest) - 1 / (largest * largest)));
        const double cx = unit() * 1.1 - 0.05, cy = (unit() * 1.1 - 0.05) * height / width;
        const std::array<float, 3> colour{float(30 + 195 * unit()), float(30 + 195 * unit()), float(30 + 195 * unit())};
        const double scale = double(cw);
        const int x0 = std::max(0, int((cx - r) * scale)), x1 = std::min(cw, int((cx + r) * scale) + 1);
        const int y0 = std::max(0, int((cy - r) * scale)), y1 = std::min(ch, int((cy + r) * scale) + 1);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const double dx = (x + 0.5) / scale - cx, dy = (y + 0.5) / scale - cy;
                const std::size_t i = std::size_t(y) * std::size_t(cw) + std::size_t(x);
                if (dx * dx + dy * dy < r * r && !covered[i]) {
                    canvas[i] = colour;
                    covered[i] = true;
                }
            }
    }
    std::vector<std::uint8_t> rgba;
    rgba.reserve(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double sum[3] = {0, 0, 0};
            for (int sy = 0; sy < samples; ++sy)
                for (int sx = 0; sx < samples; ++sx)
                    for (std::size_t c = 0; c < 3; ++c) {
                        sum[c] +=
                            canvas[std::size_t(y * samples + sy) * std::size_t(cw) + std::size_t(x * samples + sx)][c];
                    }
            for (double v : sum) rgba.push_back(std::uint8_t(std::lround(v / (samples * samples))));
            rgba.push_back(alpha ? std::uint8_t(std::lround(60 + 180 * (x + 0.5) / width)) : 255);
        }
    return rgba;
}

// Scaled by us, and scaled by FFmpeg's `scale` and then converted at its size the same way:
// against the scene drawn at the output size we lose no more than 1 dB to FFmpeg, and the two
// pictures agree closely. Point sampling agrees with FFmpeg's to only 24 to 36 dB here.
TEST(HostWorkerScaling, NaturalPicturesAsFfmpegsScaleMakesThem) {
    TempDir dir;
    struct Case {
        // A system-writer road through the built-in compositor, or an SDK road that keeps alpha
        // through the alpha-preserving one.
        const char* profile;
        bool alpha;
        // Points per pixel side, chosen so that source and output pixels share one grid.
        int fromWidth, fromHeight, fromSamples, toWidth, toHeight, toSamples;
        // How closely our picture agrees with FFmpeg's, in dB; Hap Q's own loss, different in
        // each, bounds it.
        double agreement;
    };
    const Case cases[] = {
        {"prores-hq", false, 480, 288, 4, 160, 96, 12, 39},
        {"prores-hq", false, 160, 96, 6, 240, 144, 4, 42},
        {"hap-q-alpha", true, 480, 288, 4, 160, 96, 12, 30},
        {"hap-q-alpha", true, 160, 96, 6, 240, 144, 4, 34},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::string(c.profile) + "-" + std::to_string(c.toWidth) + "x" + std::to_string(c.toHeight);
        SCOPED_TRACE(name);
        const fs::path source = dir / (name + "-source.mov"), ffmpegScaled = dir / (name + "-ffmpeg-scaled.mov"),
                       ours = dir / (name + "-ours.mov"), theirs = dir / (name + "-theirs.mov");
        writeRgba(source, naturalPicture(c.fromWidth, c.fromHeight, c.fromSamples, c.alpha), c.fromWidth, c.fromHeight,
                  c.alpha);
        run_command("ffmpeg -v error -y -i " + shell_quoted(source) + " -vf scale=" + std::to_string(c.toWidth) + ":" +
                    std::to_string(c.toHeight) + " -c:v png " + shell_quoted(ffmpegScaled));
        auto run = hostWorker({source.string(), ours.string(), c.profile, sizeOptions(c.toWidth, c.toHeight)});
        ASSERT_EQ(run.status, 0) << run.out;
        run = hostWorker({ffmpegScaled.string(), theirs.string(), c.profile});
        ASSERT_EQ(run.status, 0) << run.out;

        const std::size_t pixels = std::size_t(c.toWidth) * std::size_t(c.toHeight);
        const auto truth = naturalPicture(c.toWidth, c.toHeight, c.toSamples, c.alpha);
        const auto ourPicture = readRgba(ours, c.alpha, pixels), theirPicture = readRgba(theirs, c.alpha, pixels);
        ASSERT_EQ(ourPicture.size(), pixels * 4);
        ASSERT_EQ(theirPicture.size(), pixels * 4);
        EXPECT_GE(fqc::testing::psnr(ourPicture, truth, 255.0), fqc::testing::psnr(theirPicture, truth, 255.0) - 1.0);
        EXPECT_GE(fqc::testing::psnr(ourPicture, theirPicture, 255.0), c.agreement);
        if (c.alpha) {
            const auto ourAlpha = channel(ourPicture, 3), theirAlpha = channel(theirPicture, 3),
                       trueAlpha = channel(truth, 3);
            EXPECT_GE(fqc::testing::psnr(ourAlpha, trueAlpha, 255.0, 1, 1),
                      fqc::testing::psnr(theirAlpha, trueAlpha, 255.0, 1, 1) - 1.0);
        }
    }
}

struct Statistics {
    double mean = 0, deviation = 0;
};

// Mean and standard deviation of channel `c` over rows [from, to).
Statistics rowStatistics(const std::vector<std::uint8_t>& rgba, int width, int from, int to, std::size_t c) {
    double sum = 0, squares = 0;
    const std::size_t n = std::size_t(width) * std::size_t(to - from);
    for (std::size_t i = std::size_t(from) * std::size_t(width); i < std::size_t(to) * std::size_t(width); ++i) {
        sum += rgba[i * 4 + c];
        squares += double(rgba[i * 4 + c]) * rgba[i * 4 + c];
    }
    const double mean = sum / double(n);
    return {mean, std::sqrt(std::max(0.0, squares / double(n) - mean * mean))};
}

// A one-pixel checkerboard is detail no smaller picture can hold: reduced, it must become an
// even grey, as FFmpeg's scale makes it. Where the picture is letterboxed, the bands lie where
// the layer transform puts them, an edge within a pixel going to the pixel whose centre it
// passes.
TEST(HostWorkerScaling, OnePixelCheckerboardBecomesAnEvenGrey) {
    TempDir dir;
    constexpr int width = 480, height = 288;
    // White and black squares; in the translucent one the black squares are also transparent.
    std::vector<std::uint8_t> board, translucent;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t v = (x + y) % 2 ? 255 : 0;
            board.insert(board.end(), {v, v, v, 255});
            translucent.insert(translucent.end(), {v, v, v, v});
        }
    const fs::path opaqueSource = dir / "board.mov", translucentSource = dir / "translucent.mov";
    writeRgba(opaqueSource, board, width, height, false);
    writeRgba(translucentSource, translucent, width, height, true);

    struct Case {
        const char* profile;
        bool translucent;
        int outWidth, outHeight;
        // Rows of the picture; the rest are bands.
        int firstRow, endRow;
        // Expected grey and alpha over the picture.
        double grey, alpha;
    };
    const Case cases[] = {
        {"prores-hq", false, 160, 96, 0, 96, 127.5, 255},
        {"hap-q-alpha", false, 160, 96, 0, 96, 127.5, 255},
        // Scaled by 0.6 to 288×172.8 and centred: bands of 57.6 rows, whose inner edges pass
        // just beyond the centres of rows 57 and 229.
        {"prores-hq", false, 288, 288, 58, 230, 127.5, 255},
        {"hap-q-alpha", false, 288, 288, 58, 230, 127.5, 255},
        // Transparent squares lend no colour: what is left is half-transparent white, and
        // flattened over black, the grey of the picture as it was shown.
        {"hap-q-alpha", true, 160, 96, 0, 96, 255, 127.5},
        {"prores-hq", true, 160, 96, 0, 96, 127.5, 255},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + (c.translucent ? " translucent " : " ") + std::to_string(c.outWidth) +
                     "x" + std::to_string(c.outHeight));
        const bool keepsAlpha = std::string(c.profile) == "hap-q-alpha";
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        const auto run = hostWorker({(c.translucent ? translucentSource : opaqueSource).string(), output.string(),
                                     c.profile, sizeOptions(c.outWidth, c.outHeight)});
        ASSERT_EQ(run.status, 0) << run.out;
        const auto picture = readRgba(output, keepsAlpha, std::size_t(c.outWidth) * std::size_t(c.outHeight));
        ASSERT_EQ(picture.size(), std::size_t(c.outWidth) * std::size_t(c.outHeight) * 4);
        for (std::size_t channel = 0; channel < 4; ++channel) {
            SCOPED_TRACE(channel);
            const Statistics inside = rowStatistics(picture, c.outWidth, c.firstRow, c.endRow, channel);
            EXPECT_NEAR(inside.mean, channel == 3 ? c.alpha : c.grey, 3.0);
            EXPECT_LT(inside.deviation, 2.0);
            if (c.firstRow == 0) continue;
            // Bands: transparent where alpha stays, opaque black otherwise.
            for (int row = 0; row < c.outHeight; ++row) {
                if (row == c.firstRow) row = c.endRow;
                if (row == c.outHeight) break;
                const Statistics band = rowStatistics(picture, c.outWidth, row, row + 1, channel);
                EXPECT_NEAR(band.mean, channel == 3 && !keepsAlpha ? 255 : 0, 2.0) << "row " << row;
            }
        }
    }
}

// Flat greys keep their level exactly when the worker scales or retimes them: read back by
// FFmpeg, every pixel of every output is the source's grey. Alpha, where the profile keeps it,
// reads as it does from the worker's conversion at the source's own size (FFmpeg reads ProRes
// alpha with a rounding of its own).
TEST(HostWorkerScaling, FlatGreysKeepTheirLevel) {
    TempDir dir;
    constexpr int width = 128, height = 72;
    struct Case {
        const char* profile;
        std::uint8_t alpha;
        std::string options;
        int outWidth, outHeight;
    };
    const Case cases[] = {
        {"prores-hq", 255, sizeOptions(64, 36), 64, 36},
        {"prores-hq", 255, R"({"fps":"25"})", width, height},
        {"prores-4444", 128, sizeOptions(96, 54), 96, 54},
        {"h264", 255, sizeOptions(64, 36), 64, 36},
    };
    int index = 0;
    for (const int level : {16, 200, 235}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.profile) + " " + c.options + " grey " + std::to_string(level));
            const auto v = std::uint8_t(level);
            const bool alpha = c.alpha != 255;
            std::vector<std::uint8_t> rgba;
            for (int i = 0; i < width * height; ++i) rgba.insert(rgba.end(), {v, v, v, c.alpha});
            const std::string name = std::to_string(index++);
            const fs::path source = dir / ("grey" + name + ".mov"), output = dir / ("out" + name + ".mov"),
                           plain = dir / ("plain" + name + ".mov");
            writeRgba(source, rgba, width, height, alpha);
            auto run = hostWorker({source.string(), output.string(), c.profile, c.options});
            ASSERT_EQ(run.status, 0) << run.out;
            int plainAlpha = 255;
            if (alpha) {
                run = hostWorker({source.string(), plain.string(), c.profile, "{}"});
                ASSERT_EQ(run.status, 0) << run.out;
                plainAlpha = readRgba(plain, alpha, 1).at(3);
            }
            const std::size_t pixels = std::size_t(c.outWidth) * std::size_t(c.outHeight);
            const auto picture = readRgba(output, alpha, pixels);
            ASSERT_EQ(picture.size(), pixels * 4);
            for (std::size_t k = 0; k < 4; ++k) {
                const auto values = channel(picture, k);
                const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
                EXPECT_EQ(int(*lo), k == 3 ? plainAlpha : level) << "channel " << k;
                EXPECT_EQ(int(*hi), k == 3 ? plainAlpha : level) << "channel " << k;
            }
        }
    }
}

// A stream that changes its picture size part-way (as broadcasts and adaptive recordings do) is
// scaled picture by picture: the later pictures fill the frame as the first ones do, as FFmpeg's
// scale filter makes them, rather than standing at their own size in a corner.
TEST(HostWorkerScaling, PicturesOfAnotherSizePartWayFillTheFrame) {
    TempDir dir;
    constexpr int width = 120, height = 72, pictures = 20;
    const fs::path source = dir / "both.h264";
    for (const char* size : {"160x96", "80x48"}) {
        const fs::path part = dir / (std::string(size) + ".h264");
        run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + std::string(size) + ":r=25 -frames:v " +
                    std::to_string(pictures / 2) + " -c:v libx264 -pix_fmt yuv420p " + shell_quoted(part));
        run_command("cat " + shell_quoted(part) + " >> " + shell_quoted(source));
    }
    const fs::path raw = dir / "reference.rgb";
    run_command("ffmpeg -v error -y -i " + shell_quoted(source) + " -vf scale=" + std::to_string(width) + ":" +
                std::to_string(height) + " -f rawvideo -pix_fmt rgb24 " + shell_quoted(raw));
    std::ifstream in(raw, std::ios::binary);
    const std::vector<std::uint8_t> reference{std::istreambuf_iterator<char>(in), {}};
    const std::size_t frameBytes = std::size_t(width) * height * 3;
    ASSERT_EQ(reference.size(), pictures * frameBytes);
    for (const char* profile : {"prores-hq", "hap-q-alpha"}) {
        SCOPED_TRACE(profile);
        const fs::path output = dir / (std::string(profile) + ".mov");
        const auto run = hostWorker({source.string(), output.string(), profile, sizeOptions(width, height)});
        ASSERT_EQ(run.status, 0) << run.out;
        const auto rgb = fqc::testing::ffmpeg_rgb(output);
        ASSERT_EQ(rgb.size(), reference.size());
        const auto worst = fqc::testing::worst_frame(rgb, reference, frameBytes, pictures);
        EXPECT_GE(worst.psnr, 20.0) << "frame " << worst.index;
    }
}

// ProRes 4:2:2 at an odd width, as the source has it or as asked for: its last column keeps its
// colour like every other (FFmpeg's encoder alone leaves that column's chroma out at a width of
// 16n + 1, and it reads back green), and the movie has the width asked for.
TEST(HostWorkerScaling, EveryColumnOfProResAtAnOddWidthKeepsItsColour) {
    TempDir dir;
    const std::array<std::uint8_t, 4> colour{200, 60, 120, 255};
    struct Case {
        const char* profile;
        int fromWidth, fromHeight;
        std::string options;
        int width, height;
    } cases[] = {
        {"prores-hq", 65, 8, "{}", 65, 8},
        {"prores-proxy", 17, 8, "{}", 17, 8},
        {"prores-422", 66, 8, sizeOptions(33, 4), 33, 4},
        {"prores-lt", 2, 2, sizeOptions(1, 1), 1, 1},
        {"prores-hq", 67, 8, "{}", 67, 8},
        // Even chroma columns, and 4:4:4.
        {"prores-hq", 66, 8, "{}", 66, 8},
        {"prores-4444", 65, 8, "{}", 65, 8},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string name = std::to_string(index++);
        const fs::path source = dir / ("flat" + name + ".mov"), output = dir / ("out" + name + ".mov");
        std::vector<std::uint8_t> rgba;
        for (int i = 0; i < c.fromWidth * c.fromHeight; ++i) rgba.insert(rgba.end(), colour.begin(), colour.end());
        writeRgba(source, rgba, c.fromWidth, c.fromHeight, false);
        const auto run = hostWorker({source.string(), output.string(), c.profile, c.options});
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(fqc::testing::probe_stream(output, "v:0", "width").at("width"), std::to_string(c.width));
        const std::size_t pixels = std::size_t(c.width) * std::size_t(c.height);
        const auto picture = readRgba(output, false, pixels);
        ASSERT_EQ(picture.size(), pixels * 4);
        for (std::size_t i = 0; i < pixels; ++i) {
            for (std::size_t k = 0; k < 3; ++k) {
                ASSERT_NEAR(picture[i * 4 + k], colour[k], 3) << "column " << i % std::size_t(c.width) << " channel " << k;
            }
        }
    }
}

}  // namespace
