// host-worker on recordings cut off anywhere: right after a reference picture whose B-pictures were
// still to come, right after a B-picture, or part-way into a sample. Every road converts the
// pictures the cut holds up to its last whole one, FFmpeg's pictures, with the sound in its place;
// no output runs on past that picture and the end of the sound; the probe says as much.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host-worker/convert_testing.hpp"
#include "testing/colour.hpp"
#include "testing/cut_movies.hpp"
#include "testing/cut_points.hpp"
#include "testing/fixtures.hpp"
#include "testing/worker_probe.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

// Where the sound of a movie ends, in seconds after its first picture.
double soundEnd(const fs::path& movie) {
    return fqc::testing::stream_start(movie, "a:0") + fqc::testing::decoded_audio_seconds(movie, false).value_or(0) -
           fqc::testing::stream_start(movie, "v:0");
}

class CutAnywhere : public ::testing::TestWithParam<fqc::testing::CutRecording> {};

TEST_P(CutAnywhere, EveryRoadEndsWithTheLastWholePicture) {
    TempDir dir;
    const std::size_t frameBytes = 96 * 64 * 3;
    struct Road {
        const char* profile;
        const char* options;
        bool sized;
        // dB against FFmpeg's pictures, about 2 dB under what each road gives this picture.
        double floor;
    } roads[] = {
        {"hap", "{}", false, 23},
        {"prores-hq", "{}", false, 32},
        {"h264", R"({"width":48,"height":32})", true, 18},
    };
    bool afterReference = false;
    for (const auto& cut : fqc::testing::cut_recording(dir.path(), GetParam())) {
        SCOPED_TRACE(cut.name);
        afterReference = afterReference || cut.after_reference;
        const std::size_t whole = cut.whole_pictures;
        const auto truth = fqc::testing::read_flash_and_beep(cut.file, frameBytes);
        ASSERT_GE(truth.pictures.size(), whole * frameBytes);
        ASSERT_GT(whole, truth.flash);
        const std::vector<std::uint8_t> wholePictures(truth.pictures.begin(), truth.pictures.begin() + long(whole * frameBytes));
        EXPECT_NEAR(fqc::testing::probed_duration(HOST_WORKER_PATH, cut.file), double(whole) * cut.frame, cut.frame);
        const double sound = soundEnd(cut.file);

        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.profile) + " " + road.options);
            const fs::path output = cut.file.string() + "." + road.profile + ".mov";
            const auto run = host_worker::testing::hostWorker({cut.file, output, road.profile, road.options});
            ASSERT_EQ(run.status, 0) << run.out;
            const std::size_t bytes = road.sized ? frameBytes / 4 : frameBytes;
            const auto expected = road.sized ? fqc::testing::halved(wholePictures, 96, 64) : wholePictures;
            const auto got = fqc::testing::read_flash_and_beep(output, bytes);
            if (road.sized) {
                // The composition holds the last picture while the sound lasts, and no longer.
                ASSERT_GE(got.pictures.size(), expected.size());
                EXPECT_LE(got.times.back() + cut.frame, std::max(double(whole) * cut.frame, sound) + cut.frame);
            } else {
                ASSERT_EQ(got.pictures.size(), expected.size()) << "the pictures up to the last whole one, each once";
            }
            const std::vector<std::uint8_t> shown(got.pictures.begin(), got.pictures.begin() + long(expected.size()));
            EXPECT_EQ(fqc::testing::misplaced_frame(shown, expected, bytes), std::nullopt);
            const auto worst = fqc::testing::worst_frame(shown, expected, bytes, whole);
            EXPECT_GE(worst.psnr, road.floor) << "frame " << worst.index;
            EXPECT_NEAR(got.times.front(), 0, 1e-6);
            EXPECT_EQ(got.flash, truth.flash);
            EXPECT_NEAR(got.beep_after_flash, truth.beep_after_flash, cut.frame / 2);
            fs::remove(output);
        }
    }
    EXPECT_TRUE(afterReference) << "no cut right after a reference picture";
}

// Where the file's end took its index, the probe reads how long the pictures last from its last
// stretch, not from its header.
TEST(CutAnywhereLarge, AMatroskaRecordingCutOffProbesAsLongAsItsPictures) {
    TempDir dir;
    const auto cut = fqc::testing::large_matroska_cut(dir.path());
    EXPECT_NEAR(fqc::testing::probed_duration(HOST_WORKER_PATH, cut.file), double(cut.whole_pictures) * cut.frame, cut.frame);
}

INSTANTIATE_TEST_SUITE_P(Recordings, CutAnywhere, ::testing::ValuesIn(fqc::testing::cut_recordings()));

}  // namespace
