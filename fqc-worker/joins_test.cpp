// fqc-worker on recordings joined end to end (`cat a.ts b.ts`), whose clocks and packet counters
// restart at the join or leap far ahead, and on one whose sound holds a PES stamped far off: the
// FQC movie holds all the pictures FFmpeg shows, and its copied sound all the sound, each part's
// flash and beep together within half a frame.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fqc-worker/convert_testing.hpp"
#include "testing/clock_patches.hpp"
#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "testing/fixtures.hpp"
#include "testing/joins.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;
using fqc_worker::testing::convert;

const fqc::testing::FlashAndBeepSource& transport_stream() {
    for (const auto& s : fqc::testing::flash_and_beep_sources()) {
        if (std::string(s.file) == "aac.ts") return s;
    }
    throw std::runtime_error("no MPEG-TS flash-and-beep source");
}

double audio_duration(const fs::path& movie) {
    return std::stod(fqc::testing::probe_stream(movie, "a:0", "duration").at("duration"));
}

TEST(FqcWorkerJoins, AJoinedRecordingKeepsAllItsPicturesAndEachPartsSoundInPlace) {
    TempDir dir;
    const fs::path a = dir / "a.ts", leapt = dir / "b.ts", in_order = dir / "c.ts";
    fqc::testing::write_flash_and_beep(a, transport_stream());
    fqc::testing::copy_with_clock_offset(a, leapt, 40);
    fqc::testing::FlashAndBeepSource without_b_frames = transport_stream();
    without_b_frames.codecs = "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac";
    fqc::testing::write_flash_and_beep(in_order, without_b_frames);
    struct Case {
        const char* name;
        std::vector<fs::path> parts;
        bool counters_in_line;
    } cases[] = {
        {"joined", {a, a}, false},
        {"joined, packet counters in line", {a, a}, true},
        {"joined, its clock leaping 40 s", {a, leapt}, false},
        {"joined, its clock leaping 40 s, packet counters in line", {a, leapt}, true},
        // The pictures go on where the first part's end, whatever delay each part's B-frames give.
        {"joined, the second part without B-frames", {a, in_order}, false},
    };
    constexpr std::size_t frameBytes = 96 * 64 * 3;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / ("source" + std::to_string(index) + ".ts");
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        fqc::testing::join_files(c.parts, source, c.counters_in_line);
        const auto run = convert(source, output);
        ASSERT_EQ(run.status, 0) << run.out;
        const auto truth = fqc::testing::ffmpeg_pictures(source);
        ASSERT_EQ(truth.size(), 150 * frameBytes);
        const auto rgb = fqc::testing::fqc_rgb(output);
        ASSERT_EQ(rgb.size(), truth.size()) << "FFmpeg's pictures, each once";
        EXPECT_EQ(fqc::testing::misplaced_frame(rgb, truth, frameBytes), std::nullopt);
        // About 2 dB under what FQC gives this picture; a neighbouring frame reads near 16 dB.
        const auto worst = fqc::testing::worst_frame(rgb, truth, frameBytes, 150);
        EXPECT_GE(worst.psnr, 22.0) << "frame " << worst.index;
        EXPECT_NEAR(audio_duration(output), fqc::testing::sound_length(c.parts[0]) + fqc::testing::sound_length(c.parts[1]), 0.1)
            << "all the sound";
        const auto times = fqc::testing::packet_times(output, "v:0");
        ASSERT_EQ(times.size(), 150u);
        const auto sync = fqc::testing::part_sync(rgb, times, fqc::testing::sound_onsets(output), {75, 75}, frameBytes);
        for (std::size_t k = 0; k < sync.size(); ++k) {
            SCOPED_TRACE("part " + std::to_string(k + 1));
            const auto part = fqc::testing::read_flash_and_beep(c.parts[k], frameBytes);
            EXPECT_EQ(sync[k].flash, 75 * k + part.flash);
            EXPECT_NEAR(sync[k].beep_after_flash, part.beep_after_flash, part.frame / 2);
        }
    }
}

TEST(FqcWorkerJoins, OneSoundPesStampedLateKeepsTheSoundInPlace) {
    TempDir dir;
    const fs::path a = dir / "a.ts", source = dir / "stray.ts", output = dir / "stray.mov";
    fqc::testing::write_flash_and_beep(a, transport_stream());
    // The PES that holds the beep's start.
    ASSERT_GE(fqc::testing::shift_audio_pes(a, source, 2, 7 * 90000), 6);
    const auto run = convert(source, output);
    ASSERT_EQ(run.status, 0) << run.out;
    constexpr std::size_t frameBytes = 96 * 64 * 3;
    const auto truth = fqc::testing::read_flash_and_beep(a, frameBytes);
    const auto rgb = fqc::testing::fqc_rgb(output);
    ASSERT_EQ(rgb.size(), truth.pictures.size());
    EXPECT_NEAR(audio_duration(output), fqc::testing::sound_length(a), 0.1) << "all the sound, no longer";
    const auto sync = fqc::testing::part_sync(rgb, fqc::testing::packet_times(output, "v:0"),
                                              fqc::testing::sound_onsets(output), {75}, frameBytes);
    EXPECT_EQ(sync.at(0).flash, truth.flash);
    EXPECT_NEAR(sync.at(0).beep_after_flash, truth.beep_after_flash, truth.frame / 2);
}

// A join where the picture size changes converts at the first part's size; never taken for damage.
TEST(FqcWorkerJoins, APictureSizeThatChangesAtTheJoinKeepsTheFirstPartsSize) {
    TempDir dir;
    const fs::path a = dir / "a.ts", b = dir / "b.ts", source = dir / "ab.ts", output = dir / "ab.mov";
    fqc::testing::write_transport_stream(a, {.width = 64, .height = 48, .audio_delay = 0.0});
    fqc::testing::write_transport_stream(b, {.width = 128, .height = 96, .audio_delay = 0.0});
    fqc::testing::join_files({a, b}, source);
    const auto run = convert(source, output);
    ASSERT_EQ(run.status, 0) << run.out;
    constexpr std::size_t frameBytes = 64 * 48 * 3;
    const auto first = fqc::testing::ffmpeg_pictures(a);
    const auto second = fqc::testing::halved(fqc::testing::ffmpeg_pictures(b), 128, 96);
    const auto rgb = fqc::testing::fqc_rgb(output);
    ASSERT_EQ(rgb.size(), first.size() + second.size());
    // About 2 dB under what FQC gives these pictures; a neighbouring frame reads near 16 dB.
    EXPECT_GE(fqc::testing::worst_frame(rgb, first, frameBytes, first.size() / frameBytes).psnr, 20);
    const std::vector<std::uint8_t> tail(rgb.begin() + std::ptrdiff_t(first.size()), rgb.end());
    EXPECT_GE(fqc::testing::worst_frame(tail, second, frameBytes, second.size() / frameBytes).psnr, 20);
}

}  // namespace
