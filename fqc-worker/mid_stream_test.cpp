// fqc-worker on recordings that start away from a picture their decoder can start from (a
// transport stream recorded from mid-way, a stream copy trimmed between key frames) and on movies
// whose container counts frames while their pictures come reordered (AVI with B-frames): the FQC
// movie holds the pictures FFmpeg shows, each once, the first at 0, with the sound in its place
// against them; a damaged picture from there on is still refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fqc-worker/convert_testing.hpp"
#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "testing/fixtures.hpp"
#include "testing/mid_stream.hpp"
#include "testing/worker_probe.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;
using fqc_worker::testing::convert;

constexpr double frame = 0.04;

class MidStream : public ::testing::TestWithParam<fqc::testing::MidStreamSource> {};

TEST_P(MidStream, TheFqcMovieHoldsThePicturesFfmpegShowsWithTheSoundInItsPlace) {
    TempDir dir;
    const fs::path source = dir / GetParam().file;
    const auto movie = fqc::testing::make_mid_stream(source, GetParam());
    ASSERT_GT(movie.count, 25u);
    EXPECT_NEAR(fqc::testing::probed_duration(FQC_WORKER_PATH, source), double(movie.count) * frame, frame);

    const fs::path output = dir / "out.mov";
    const auto run = convert(source, output);
    ASSERT_EQ(run.status, 0) << run.out;
    // FFmpeg cannot decode FQC: the SDK's reader reads the pictures, FFmpeg their times and the sound.
    const std::size_t frameBytes = std::size_t(fqc::testing::mid_stream_width) * fqc::testing::mid_stream_height * 3;
    const auto rgb = fqc::testing::fqc_rgb(output);
    ASSERT_EQ(rgb.size(), movie.pictures.size()) << "the pictures FFmpeg shows, each once";
    EXPECT_EQ(fqc::testing::misplaced_frame(rgb, movie.pictures, frameBytes), std::nullopt);
    // About 2 dB under what FQC gives these small pictures; a neighbouring frame reads 18 dB on
    // average, 22 at most.
    const auto worst = fqc::testing::worst_frame(rgb, movie.pictures, frameBytes, movie.count);
    EXPECT_GE(worst.psnr, 22.0) << "frame " << worst.index;
    const std::vector<double> times = fqc::testing::packet_times(output, "v:0");
    ASSERT_EQ(times.size(), movie.count);
    EXPECT_NEAR(times.front(), 0, 1e-6);
    const std::size_t flash = fqc::testing::brightest_frame(rgb, frameBytes);
    EXPECT_EQ(flash, movie.flash);
    EXPECT_NEAR(fqc::testing::sound_onset(output) - times.at(flash), movie.beep_after_flash, frame / 2);
}

INSTANTIATE_TEST_SUITE_P(Recordings, MidStream, ::testing::ValuesIn(fqc::testing::mid_stream_sources()));

// The pictures a recording from mid-way starts without are no damage; its first picture damaged,
// or one after it, is.
TEST(FqcMidStreamDamage, APictureDamagedFromTheStartOnIsRefused) {
    TempDir dir;
    const auto& copied = fqc::testing::mid_stream_source(fqc::testing::MidStreamSource::Made::copied);
    const fs::path source = dir / copied.file;
    fqc::testing::make_mid_stream(source, copied);
    const auto clean = convert(source, dir / "clean.mov");
    ASSERT_EQ(clean.status, 0) << clean.out;
    for (const double seconds : {0.0, 1.0}) {
        SCOPED_TRACE(seconds);
        const fs::path output = dir / "out.mov";
        const auto run = convert(fqc::testing::damaged_picture_copy(source, seconds, "damaged.mkv"), output);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("Cannot decode the video: the decoder reported a damaged frame"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(output));
    }
}

}  // namespace
