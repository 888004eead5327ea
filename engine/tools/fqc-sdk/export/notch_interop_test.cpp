// NotchLC movies of the export encoder read back by FFmpeg's own NotchLC decoder, which shares
// nothing with ours, and by the SDK's, each against the 16-bit frame that was handed in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "testing/fixtures.hpp"
#include "testing/quality.hpp"
#include "fqc.h"

namespace {

using fqc::testing::TempDir;
using Samples = std::vector<std::uint16_t>;

constexpr std::uint32_t nclc = 0x6E636C63;

struct Picture {
    std::string name;
    std::uint32_t width, height;
    Samples rgba;  // 16 bits a channel
    // dB over R, G and B against the frame, for either decoder.
    double floor;
};

Samples widened(const std::vector<std::uint8_t>& rgb, std::size_t frame, std::size_t pixels) {
    Samples rgba;
    rgba.reserve(4 * pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
        for (std::size_t c = 0; c < 3; ++c) rgba.push_back(std::uint16_t(rgb[(frame * pixels + i) * 3 + c] * 257));
        rgba.push_back(65535);
    }
    return rgba;
}

Samples flat(std::uint32_t w, std::uint32_t h, std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    Samples rgba;
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) rgba.insert(rgba.end(), {r, g, b, 65535});
    return rgba;
}

// Film grain strong enough that LZ4 cannot shrink the frame's payload.
Samples grained(Samples rgba) {
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (i % 4 == 3) continue;
        state = state * 1664525u + 1013904223u;
        const int grain = int(state >> 16) % 12001 - 6000;
        rgba[i] = std::uint16_t(std::clamp(int(rgba[i]) + grain, 0, 65535));
    }
    return rgba;
}

Samples from_bytes(const std::string& bytes) {
    Samples samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

void write_movie(const std::string& path, const Picture& picture) {
    const FqcInfo info{.width = picture.width, .height = picture.height, .fps_num = 25, .fps_den = 1, .profile = 0,
                       .alpha_depth = 0, .transfer = 1, .primaries = 1, .frames = 0};
    FqcExportEncoder* encoder = fqc_export_encoder_create(path.c_str(), nclc, &info);
    ASSERT_NE(encoder, nullptr) << fqc_last_error();
    const std::size_t stride = std::size_t{picture.width} * 8;
    ASSERT_EQ(fqc_export_encoder_frame(encoder, reinterpret_cast<const std::uint8_t*>(picture.rgba.data()),
                                       stride * picture.height, stride),
              1)
        << fqc_last_error();
    ASSERT_EQ(fqc_export_encoder_finish(encoder, nullptr), 1) << fqc_last_error();
    fqc_export_encoder_close(encoder);
}

TEST(NotchLcInterop, FfmpegReadsEveryPictureAsOurDecoderDoes) {
    const int w = 320, h = 176;
    const std::size_t pixels = std::size_t(w) * h;
    const auto reference = fqc::testing::colour_reference(w, h);
    const Samples natural = widened(reference, 0, pixels);
    Samples fading = natural;
    for (std::size_t i = 0; i < pixels; ++i) fading[4 * i + 3] = std::uint16_t(i % w * 65535 / (w - 1));
    const Samples testsrc2 = from_bytes(fqc::testing::run_command(
        "ffmpeg -v error -f lavfi -i testsrc2=s=320x176 -frames:v 1 -f rawvideo -pix_fmt rgba64le -"));

    const std::vector<Picture> pictures = {
        {"natural picture", w, h, natural, 50.0},
        {"colour chart", w, h, widened(reference, 1, pixels), 50.0},
        {"testsrc2", w, h, testsrc2, 37.0},
        {"grain", w, h, grained(natural), 28.5},
        // The writer keeps no alpha: the colour comes out unchanged and opaque.
        {"transparency ramp", w, h, fading, 50.0},
        // Flat colours, in a frame whose last chroma blocks are partly outside it.
        {"black", 72, 40, flat(72, 40, 0, 0, 0), 70.0},
        {"white", 72, 40, flat(72, 40, 65535, 65535, 65535), 70.0},
        {"mid grey", 72, 40, flat(72, 40, 32768, 32768, 32768), 70.0},
        {"red", 72, 40, flat(72, 40, 65535, 0, 0), 52.5},
        {"green", 72, 40, flat(72, 40, 0, 65535, 0), 47.0},
        {"blue", 72, 40, flat(72, 40, 0, 0, 65535), 70.0},
        {"yellow", 72, 40, flat(72, 40, 65535, 65535, 0), 57.5},
        {"cyan", 72, 40, flat(72, 40, 0, 65535, 65535), 68.0},
        {"magenta", 72, 40, flat(72, 40, 65535, 0, 65535), 75.0},
    };
    TempDir dir;
    for (const Picture& picture : pictures) {
        SCOPED_TRACE(picture.name);
        const auto movie = dir / (picture.name + ".mov");
        write_movie(movie.string(), picture);
        const Samples theirs = from_bytes(fqc::testing::run_command(
            "ffmpeg -v error -i " + fqc::testing::shell_quoted(movie) + " -vf 'scale=" +
            fqc::testing::notchlc_reading +
            ":flags=accurate_rnd+full_chroma_int+full_chroma_inp,format=rgba64le' -f rawvideo -"));
        const Samples ours = fqc::testing::sdk_sample_frames<std::uint16_t>(movie, nclc, 4);
        ASSERT_EQ(theirs.size(), picture.rgba.size());
        ASSERT_EQ(ours.size(), picture.rgba.size());
        const double theirs_db = fqc::testing::psnr(theirs, picture.rgba, 65535.0);
        const double ours_db = fqc::testing::psnr(ours, picture.rgba, 65535.0);
        EXPECT_GE(theirs_db, picture.floor) << "FFmpeg's reading";
        EXPECT_GE(ours_db, picture.floor) << "our reading";
        // One picture: what is left between the two is our half-float output's rounding.
        EXPECT_GE(fqc::testing::psnr(theirs, ours, 65535.0), 65.0);
        // Opaque: 4095 of 12 bits, which FFmpeg widens by a shift.
        for (std::size_t i = 3; i < theirs.size(); i += 4) ASSERT_EQ(theirs[i], 4095 << 4) << "pixel " << i / 4;
    }
}

}  // namespace
