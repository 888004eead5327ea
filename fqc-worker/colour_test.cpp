// fqc-worker's colour and timing: sources made by the ffmpeg tool from known RGB pictures in each
// common tagging, converted to the three FQC profiles and read back by the SDK's reader.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::ColourSource;
using fqc::testing::TempDir;

struct Profile {
    const char* id;
    // Refuses PQ sources.
    bool sdrOnly;
    // Floors in dB against the reference, 1.5 dB under the worst source the profile reads right
    // (a swapped matrix costs 4 to 7 dB on the chart): natural picture, colour chart.
    double natural, chart;
};

const Profile profiles[] = {
    {"fqc-standard", true, 38.5, 29.0},
    {"fqc-high", true, 40.0, 29.0},
    {"fqc-high10", false, 45.5, 29.0},
};

class FqcWorkerColour : public ::testing::TestWithParam<ColourSource> {};

TEST_P(FqcWorkerColour, EveryProfileReadsTheSourceColourAndKeepsItsFrameDuration) {
    const ColourSource& source = GetParam();
    TempDir dir;
    const fs::path movie = dir / "source.mov";
    fqc::testing::write_colour_source(movie, source);
    const auto truth = fqc::testing::colour_reference(source.width, source.height);
    const double rate = fqc::testing::stream_timing(movie).rate;
    const std::size_t frameBytes = std::size_t(source.width) * std::size_t(source.height) * 3;
    for (const Profile& profile : profiles) {
        SCOPED_TRACE(profile.id);
        const fs::path output = dir / (std::string(profile.id) + ".mov");
        const auto [status, out] = fqc::testing::run_shell("'" FQC_WORKER_PATH "' convert '" + movie.string() + "' '" +
                                                           output.string() + "' " + std::string(profile.id));
        if (source.hdr && profile.sdrOnly) {
            EXPECT_NE(out.find("HDR sources require FQC 10 Bit High"), std::string::npos) << out;
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        ASSERT_EQ(status, 0) << out;
        const auto rgb = fqc::testing::fqc_rgb(output);
        ASSERT_EQ(rgb.size(), 2 * frameBytes);
        EXPECT_GE(fqc::testing::frame_psnr(rgb, truth, frameBytes, 0), profile.natural) << "natural picture";
        EXPECT_GE(fqc::testing::frame_psnr(rgb, truth, frameBytes, 1), profile.chart) << "colour chart";
        EXPECT_EQ(fqc::testing::movie_tags(output), fqc::testing::source_tags(source));
        const auto timing = fqc::testing::stream_timing(output);
        EXPECT_EQ(timing.frames, 2);
        EXPECT_NEAR(timing.rate, rate, 1e-6);
        EXPECT_NEAR(timing.duration, 2 / rate, 1e-4);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, FqcWorkerColour, ::testing::ValuesIn(fqc::testing::colour_sources()),
                         [](const ::testing::TestParamInfo<ColourSource>& info) { return std::string(info.param.name); });

}  // namespace
