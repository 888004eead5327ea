// host-worker's colour and timing on every road: sources made by the ffmpeg tool from known RGB
// pictures in each common tagging, converted to every output family at source size and
// scaled, read back by independent decoders honouring the output's tags.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/mediaext/extension_registry.hpp"
#include "framequill_codec/colour_names.hpp"
#include "platform/av/ffmpeg_support.hpp"
#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "host-worker/convert_testing.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::ColourSource;
using fqc::testing::TempDir;

using host_worker::testing::hostWorker;

enum class Reader { ffmpeg, dxv, fqc };

struct Family {
    const char* profile;
    Reader reader;
    // The refusal a PQ source meets; null where HDR converts.
    const char* hdrRefusal;
    // Floors in dB against the reference, 1.5 dB under the worst source this family reads
    // right (a swapped matrix costs 4 to 7 dB on the chart): natural picture and colour chart,
    // at source size and halved. The 4:2:x families lose the chart's patch edges twice when
    // halved, once in the source and once in their own chroma. The halved reference is the mean
    // of each 2x2 block, which bicubic scaling itself misses by about 51 dB on the natural picture.
    double natural, chart, naturalHalved, chartHalved;
    // The ffmpeg tool's reading, where its decoder's tags are not the movie's.
    const char* reading = "";
};

constexpr const char* sdrOnly = "This native export profile supports SDR. Use FQC 10 Bit High, HEVC or ProRes for HDR.";

const Family families[] = {
    {"prores-hq", Reader::ffmpeg, nullptr, 47.0, 27.5, 46.5, 24.0},
    {"h264", Reader::ffmpeg, "HDR to H.264 needs tone mapping. Choose HEVC or ProRes to preserve HDR.", 38.5, 27.0, 41.0, 23.0},
    {"hevc", Reader::ffmpeg, nullptr, 37.0, 26.5, 41.5, 23.0},
    {"hap", Reader::ffmpeg, sdrOnly, 40.5, 28.5, 40.0, 31.5},
    {"hap-q", Reader::ffmpeg, sdrOnly, 43.5, 28.5, 43.5, 31.5},
    {"dxv", Reader::dxv, sdrOnly, 41.0, 28.5, 40.0, 31.5},
    {"notchlc", Reader::ffmpeg, sdrOnly, 44.5, 29.0, 44.0, 30.5, fqc::testing::notchlc_reading},
    {"fqc-high", Reader::fqc, sdrOnly, 40.0, 29.0, 40.5, 31.5},
    {"fqc-high10", Reader::fqc, nullptr, 45.5, 29.0, 43.5, 31.5},
};

// A source and whether the output is halved in each direction.
class HostWorkerColour : public ::testing::TestWithParam<std::tuple<ColourSource, bool>> {};

TEST_P(HostWorkerColour, EveryFamilyReadsTheSourceColourAndKeepsItsFrameDuration) {
    const auto& [source, scaled] = GetParam();
    TempDir dir;
    const fs::path movie = dir / "source.mov";
    fqc::testing::write_colour_source(movie, source);
    const auto reference = fqc::testing::colour_reference(source.width, source.height);
    // The source holds the reference in the colour its tags claim.
    const auto sourceRgb = fqc::testing::ffmpeg_rgb(movie, source.reading);
    const std::size_t sourceFrame = std::size_t(source.width) * std::size_t(source.height) * 3;
    ASSERT_GE(fqc::testing::frame_psnr(sourceRgb, reference, sourceFrame, 0), 45);
    ASSERT_GE(fqc::testing::frame_psnr(sourceRgb, reference, sourceFrame, 1), 30);
    const double rate = fqc::testing::stream_timing(movie).rate;
    {
        const int width = scaled ? source.width / 2 : source.width, height = scaled ? source.height / 2 : source.height;
        const auto truth = scaled ? fqc::testing::halved(reference, source.width, source.height) : reference;
        const std::size_t frameBytes = std::size_t(width) * std::size_t(height) * 3;
        for (const Family& family : families) {
            SCOPED_TRACE(std::string(family.profile) + (scaled ? " halved" : " at source size"));
            const fs::path output = dir / (std::string(family.profile) + (scaled ? "-half" : "") + ".mov");
            std::vector<std::string> args{movie.string(), output.string(), family.profile};
            if (scaled) args.push_back(R"({"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) + "}");
            const auto run = hostWorker(args);
            if (source.hdr && family.hdrRefusal) {
                EXPECT_EQ(run.status, 1);
                EXPECT_NE(run.out.find(family.hdrRefusal), std::string::npos) << run.out;
                continue;
            }
            ASSERT_EQ(run.status, 0) << run.out;
            const auto rgb = family.reader == Reader::fqc   ? fqc::testing::fqc_rgb(output)
                             : family.reader == Reader::dxv ? fqc::testing::dxv_rgb(output)
                                                            : fqc::testing::ffmpeg_rgb(output, family.reading);
            ASSERT_EQ(rgb.size(), 2 * frameBytes);
            for (std::size_t picture = 0; picture < 2; ++picture) {
                const double floor = picture == 0 ? (scaled ? family.naturalHalved : family.natural)
                                                  : (scaled ? family.chartHalved : family.chart);
                EXPECT_GE(fqc::testing::frame_psnr(rgb, truth, frameBytes, picture), floor)
                    << (picture == 0 ? "natural picture" : "colour chart");
            }
            // The tags name what the pixels are in. FFmpeg's NotchLC decoder puts colour of its
            // own over the movie's.
            if (std::string(family.profile) != "notchlc") {
                EXPECT_EQ(fqc::testing::movie_tags(output), fqc::testing::source_tags(source));
            }
            const auto timing = fqc::testing::stream_timing(output);
            EXPECT_EQ(timing.frames, 2);
            EXPECT_NEAR(timing.rate, rate, 1e-6);
            EXPECT_NEAR(timing.duration, 2 / rate, 1e-4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, HostWorkerColour,
                         ::testing::Combine(::testing::ValuesIn(fqc::testing::colour_sources()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ColourSource, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Halved" : "");
                         });

}  // namespace

// ProRes, H.264 and HEVC carry every code the source names, also those the platform names only
// loosely (a transfer of gamma 2.2 or 2.8) or by the standard's own name (film primaries); a
// matrix no table holds names nothing, so the output takes BT.709's and its YCbCr is converted.
TEST(HostWorkerColourTags, SystemWriterTagsWhatTheSourceNames) {
    struct Case {
        const char* name;
        const char *primaries, *transfer, *matrix, *encode_matrix;
        // ffprobe's names of the output's tags.
        const char *out_primaries, *out_transfer, *out_matrix;
    } cases[] = {
        {"gamma 2.2", "bt709", "bt470m", "bt709", "bt709", "bt709", "bt470m", "bt709"},
        {"gamma 2.8", "bt470bg", "bt470bg", "bt470bg", "bt601", "bt470bg", "bt470bg", "smpte170m"},
        {"film primaries", "film", "bt709", "bt709", "bt709", "film", "bt709", "bt709"},
        {"FCC matrix", "bt709", "bt709", "fcc", "bt601", "bt709", "bt709", "bt709"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const ColourSource source{
            .name = c.name, .width = 320, .height = 176, .rate = "25",
            .arguments = std::string("-vf 'scale=out_color_matrix=") + c.encode_matrix +
                         ":out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv422p10le,setparams=color_primaries=" +
                         c.primaries + ":color_trc=" + c.transfer + ":colorspace=" + c.matrix +
                         ":range=tv' -c:v prores_ks -profile:v 3"};
        const fs::path movie = dir / "source.mov";
        fs::remove(movie);
        fqc::testing::write_colour_source(movie, source);
        const auto truth = fqc::testing::colour_reference(source.width, source.height);
        const std::size_t frameBytes = std::size_t(source.width) * std::size_t(source.height) * 3;
        for (const char* profile : {"prores-hq", "h264"}) {
            SCOPED_TRACE(std::string(c.name) + " to " + profile);
            const fs::path output = dir / (std::string(profile) + "-" + std::to_string(&c - cases) + ".mov");
            const auto run = hostWorker({movie.string(), output.string(), profile});
            ASSERT_EQ(run.status, 0) << run.out;
            auto tags = fqc::testing::probe_stream(output, "v:0", "color_primaries,color_transfer,color_space");
            EXPECT_EQ(tags["color_primaries"], c.out_primaries);
            EXPECT_EQ(tags["color_transfer"], c.out_transfer);
            EXPECT_EQ(tags["color_space"], c.out_matrix);
            const auto rgb = fqc::testing::ffmpeg_rgb(output);
            EXPECT_GE(fqc::testing::frame_psnr(rgb, truth, frameBytes, 0), 43.5) << "natural picture";
            EXPECT_GE(fqc::testing::frame_psnr(rgb, truth, frameBytes, 1), 26.0) << "colour chart";
        }
    }
}

// Each generation is read the way the one before was written: an untagged RGB source through
// ProRes to Hap keeps its colour about as well as straight to Hap does.
TEST(HostWorkerColourGenerations, UntaggedRgbThroughProResToHap) {
    TempDir dir;
    const ColourSource* source = nullptr;
    for (const ColourSource& s : fqc::testing::colour_sources())
        if (std::string(s.name) == "RgbSd") source = &s;
    ASSERT_NE(source, nullptr);
    const fs::path movie = dir / "source.mov", prores = dir / "prores.mov", direct = dir / "direct.mov",
                   second = dir / "second.mov";
    fqc::testing::write_colour_source(movie, *source);
    ASSERT_EQ(hostWorker({movie.string(), prores.string(), "prores-hq"}).status, 0);
    ASSERT_EQ(hostWorker({prores.string(), second.string(), "hap"}).status, 0);
    ASSERT_EQ(hostWorker({movie.string(), direct.string(), "hap"}).status, 0);
    const auto truth = fqc::testing::colour_reference(source->width, source->height);
    const std::size_t frameBytes = std::size_t(source->width) * std::size_t(source->height) * 3;
    const auto viaProRes = fqc::testing::ffmpeg_rgb(second), straight = fqc::testing::ffmpeg_rgb(direct);
    EXPECT_GE(fqc::testing::frame_psnr(viaProRes, truth, frameBytes, 0),
              fqc::testing::frame_psnr(straight, truth, frameBytes, 0) - 1.5);
    // ProRes's 4:2:2 chroma costs the chart's patch edges, nothing more.
    EXPECT_GE(fqc::testing::frame_psnr(viaProRes, truth, frameBytes, 1), 27.0);
}

// The SDK's one table of colour names says what the media layer and FFmpeg say: a colr code
// point reads back as the row's media text and ffprobe name, so no tool refuses a name another
// one writes.
TEST(ColourNames, EachRowAgreesWithTheMediaLayerAndFfmpeg) {
    for (const fqc::ColourName& row : fqc::transfer_names) {
        SCOPED_TRACE(std::string(row.ffprobe));
        const auto value = AVColorTransferCharacteristic(row.iso);
        EXPECT_EQ(av_color_transfer_name(value), row.ffprobe);
        if (!row.media.empty()) {
            EXPECT_EQ(av::detail::transfer_text(value), row.media);
        }
    }
    for (const fqc::ColourName& row : fqc::primaries_names) {
        SCOPED_TRACE(std::string(row.ffprobe));
        const auto value = AVColorPrimaries(row.iso);
        EXPECT_EQ(av_color_primaries_name(value), row.ffprobe);
        EXPECT_EQ(av::detail::primaries_text(value), row.media);
    }
}
