// fqc-worker on an MPEG-TS, whose FFmpeg muxer starts the clock at 1.4 s: the movie's timeline
// starts at the container's start, so the FQC movie holds the source's frames from time 0 and
// its audio keeps its offset against them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/clock_patches.hpp"
#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "fqc-worker/convert_testing.hpp"
#include "testing/fixtures.hpp"
#include "testing/worker_probe.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::packet_count;
using fqc::testing::stream_start;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

constexpr double frame = 1001.0 / 30000.0;

using fqc_worker::testing::convert;

TEST(FqcWorkerClock, ALateContainerClockGivesTheSourceFramesFromTimeZero) {
    TempDir dir;
    const fs::path source = dir / "late.ts";
    fqc::testing::write_transport_stream(source, {});
    ASSERT_GT(stream_start(source, "v:0"), 1.0);
    const fs::path output = dir / "late.mov";
    const auto run = convert(source, output);
    ASSERT_EQ(run.status, 0) << run.out;
    const auto timing = fqc::testing::stream_timing(output);
    EXPECT_EQ(timing.frames, 40);
    EXPECT_NEAR(timing.rate, 1 / frame, 1e-6);
    EXPECT_NEAR(timing.duration, 40 * frame, 1e-4);
    EXPECT_NEAR(stream_start(output, "v:0"), 0, 1e-6);

    // FFmpeg cannot decode FQC: the SDK's reader reads it, against FFmpeg's reading of the source.
    const auto truth = fqc::testing::ffmpeg_rgb(source);
    const auto rgb = fqc::testing::fqc_rgb(output);
    const std::size_t frameBytes = 64 * 48 * 3;
    ASSERT_EQ(rgb.size(), truth.size());
    const auto worst = fqc::testing::worst_frame(rgb, truth, frameBytes, 40);
    // About 2 dB under what FQC gives this sharp picture; a neighbouring frame reads near 16 dB.
    EXPECT_GE(worst.psnr, 22.0) << "frame " << worst.index;
}

TEST(FqcWorkerClock, AudioThatStartsAfterTheVideoKeepsItsOffset) {
    TempDir dir;
    const fs::path source = dir / "late audio.ts";
    fqc::testing::write_transport_stream(source, {.audio_delay = 0.5});
    const double offset = stream_start(source, "a:0") - stream_start(source, "v:0");
    const fs::path output = dir / "late audio.mov";
    const auto run = convert(source, output);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NEAR(stream_start(output, "v:0"), 0, 1e-6);
    // The muxer places the late track by an edit counted in milliseconds.
    EXPECT_NEAR(stream_start(output, "a:0"), offset, 0.001);
    EXPECT_EQ(packet_count(output, "a:0"), packet_count(source, "a:0")) << "every packet of sound is copied";
}

// Everyday movies whose video starts a moment after the sound convert: the FQC movie starts the
// video at 0 with the source's first picture, holds every picture once, and keeps the sound in
// its place against the pictures (a flash and a beep made at the same instant stay together
// within half a frame). Opus cannot be copied into a QuickTime movie, and is refused by name.
class EverydayMovies : public ::testing::TestWithParam<fqc::testing::FlashAndBeepSource> {};

TEST_P(EverydayMovies, StartTheVideoAtZeroWithTheSoundInItsPlace) {
    const auto& s = GetParam();
    TempDir dir;
    const fs::path source = dir / s.file;
    fqc::testing::write_flash_and_beep(source, s);
    const fs::path output = dir / "out.mov";
    const auto run = convert(source, output);
    if (s.opus) {
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("Cannot export the movie: the format opus cannot be stored in a QuickTime movie"),
                  std::string::npos)
            << run.out;
        return;
    }
    ASSERT_EQ(run.status, 0) << run.out;
    const std::size_t frameBytes = 96 * 64 * 3;
    const auto truth = fqc::testing::read_flash_and_beep(source, frameBytes);

    // FFmpeg cannot decode FQC: the SDK's reader reads the pictures, FFmpeg their times and the sound.
    const auto rgb = fqc::testing::fqc_rgb(output);
    ASSERT_EQ(rgb.size(), truth.pictures.size()) << "the source's pictures, each once";
    EXPECT_EQ(fqc::testing::misplaced_frame(rgb, truth.pictures, frameBytes), std::nullopt);
    const std::vector<double> times = fqc::testing::packet_times(output, "v:0");
    ASSERT_EQ(times.size(), truth.times.size());
    EXPECT_NEAR(times.front(), 0, 1e-6);
    const std::size_t flash = fqc::testing::brightest_frame(rgb, frameBytes);
    EXPECT_EQ(flash, truth.flash);
    EXPECT_NEAR(fqc::testing::sound_onset(output) - times.at(flash), truth.beep_after_flash, truth.frame / 2);
}

INSTANTIATE_TEST_SUITE_P(Containers, EverydayMovies, ::testing::ValuesIn(fqc::testing::flash_and_beep_sources()));

// Stray times, a clock that goes back and a wrapped FLV clock: the probe gives the length the
// pictures fill, and the movie holds each of the source's pictures once, in order.
TEST(FqcWorkerClock, AStrayOrMovedClockLeavesThePicturesAsTheyAre) {
    TempDir dir;
    for (const auto& c : fqc::testing::moved_clocks()) {
        SCOPED_TRACE(c.name);
        const auto [clean, source] = fqc::testing::write_moved_clock(c, dir.path());
        EXPECT_NEAR(fqc::testing::probed_duration(FQC_WORKER_PATH, source), 40 * frame, frame / 2);
        const fs::path output = dir / (std::string(c.name) + ".mov");
        const auto run = convert(source, output);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(fqc::testing::stream_timing(output).frames, 40);
        const auto truth = fqc::testing::ffmpeg_rgb(clean);
        const auto rgb = fqc::testing::fqc_rgb(output);
        ASSERT_EQ(rgb.size(), truth.size());
        // About 2 dB under what FQC gives this sharp picture; a neighbouring frame reads near 16 dB.
        const auto worst = fqc::testing::worst_frame(rgb, truth, 64 * 48 * 3, 40);
        EXPECT_GE(worst.psnr, 22.0) << "frame " << worst.index;
    }
}

// An AVI header's rate of 4294967295 frames a second, which FFmpeg cannot take, names no rate.
TEST(FqcWorkerClock, AnAviRateFFmpegCannotTakeIsNoRate) {
    TempDir dir;
    const fs::path clean = dir / "clean.avi";
    const fs::path source = dir / "rate.avi";
    fqc::testing::write_transport_stream(clean, {.video_codec = "-c:v mpeg4"});
    fqc::testing::set_avi_video_rate(clean, source, 1, 4294967295u);
    const auto probe = fqc::testing::run_shell("'" FQC_WORKER_PATH "' probe " + shell_quoted(source));
    EXPECT_NE(probe.status, 0);
    const auto run = convert(source, dir / "rate.mov");
    EXPECT_NE(run.status, 0);
    for (const auto& out : {probe.out, run.out}) {
        EXPECT_NE(out.find("Source has no usable frame rate"), std::string::npos) << out;
    }
    EXPECT_FALSE(fs::exists(dir / "rate.mov"));
}

}  // namespace
