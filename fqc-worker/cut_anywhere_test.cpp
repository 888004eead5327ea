// fqc-worker on recordings cut off anywhere: right after a reference picture whose B-pictures were
// still to come, right after a B-picture, or part-way into a sample. The FQC movie holds the
// pictures the cut holds up to its last whole one, FFmpeg's pictures, with the sound in its place,
// and the probe says how long they last.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fqc-worker/convert_testing.hpp"
#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "testing/cut_points.hpp"
#include "testing/fixtures.hpp"
#include "testing/worker_probe.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

class FqcCutAnywhere : public ::testing::TestWithParam<fqc::testing::CutRecording> {};

TEST_P(FqcCutAnywhere, TheMovieEndsWithTheLastWholePicture) {
    TempDir dir;
    const std::size_t frameBytes = 96 * 64 * 3;
    for (const auto& cut : fqc::testing::cut_recording(dir.path(), GetParam())) {
        SCOPED_TRACE(cut.name);
        const std::size_t whole = cut.whole_pictures;
        const auto truth = fqc::testing::read_flash_and_beep(cut.file, frameBytes);
        ASSERT_GE(truth.pictures.size(), whole * frameBytes);
        EXPECT_NEAR(fqc::testing::probed_duration(FQC_WORKER_PATH, cut.file), double(whole) * cut.frame, cut.frame);

        const fs::path output = cut.file.string() + ".fqc.mov";
        const auto run = fqc_worker::testing::convert(cut.file, output);
        ASSERT_EQ(run.status, 0) << run.out;
        // FFmpeg cannot decode FQC: the SDK's reader reads the pictures, FFmpeg their times and the sound.
        const auto rgb = fqc::testing::fqc_rgb(output);
        ASSERT_EQ(rgb.size(), whole * frameBytes) << "the pictures up to the last whole one, each once";
        const std::vector<std::uint8_t> expected(truth.pictures.begin(), truth.pictures.begin() + long(rgb.size()));
        EXPECT_EQ(fqc::testing::misplaced_frame(rgb, expected, frameBytes), std::nullopt);
        // About 2 dB under what FQC gives this picture.
        const auto worst = fqc::testing::worst_frame(rgb, expected, frameBytes, whole);
        EXPECT_GE(worst.psnr, 24.0) << "frame " << worst.index;
        const std::vector<double> times = fqc::testing::packet_times(output, "v:0");
        ASSERT_EQ(times.size(), whole);
        EXPECT_NEAR(times.front(), 0, 1e-6);
        const std::size_t flash = fqc::testing::brightest_frame(rgb, frameBytes);
        EXPECT_EQ(flash, truth.flash);
        EXPECT_NEAR(fqc::testing::sound_onset(output) - times.at(flash), truth.beep_after_flash, cut.frame / 2);
    }
}

// Where the file's end took its index, the probe reads how long the pictures last from its last
// stretch, not from its header.
TEST(FqcCutAnywhereLarge, AMatroskaRecordingCutOffProbesAsLongAsItsPictures) {
    TempDir dir;
    const auto cut = fqc::testing::large_matroska_cut(dir.path());
    EXPECT_NEAR(fqc::testing::probed_duration(FQC_WORKER_PATH, cut.file), double(cut.whole_pictures) * cut.frame, cut.frame);
}

INSTANTIATE_TEST_SUITE_P(Recordings, FqcCutAnywhere, ::testing::ValuesIn(fqc::testing::cut_recordings()));

}  // namespace
