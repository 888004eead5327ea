// fqc-worker on the MPEG family as program and transport streams carry it: the FQC movie holds
// the source's frames from time 0, and audio that the companion movie cannot hold is refused
// with its reason before any frame is encoded.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "fqc-worker/convert_testing.hpp"
#include "testing/fixtures.hpp"
#include "testing/worker_probe.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

constexpr double frame = 1001.0 / 30000.0;

using fqc_worker::testing::convert;

TEST(FqcWorkerStreams, MpegStreamsConvertWithTheSourceFrames) {
    TempDir dir;
    struct Source {
        const char* name;
        const char* file;
        const char* video;
    } sources[] = {
        {"MPEG-2 with B-frames and open GOPs in a transport stream", "mpeg2.ts", "-c:v mpeg2video -bf 2 -g 12"},
        {"H.264 in a program stream", "h264.mpg", "-c:v libx264 -pix_fmt yuv420p"},
        {"MPEG-4 part 2 with B-frames in a program stream", "mpeg4.mpg", "-c:v mpeg4 -bf 2"},
    };
    const std::size_t frameBytes = 64 * 48 * 3;
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const fs::path source = dir / s.file;
        fqc::testing::write_transport_stream(source, {.video_codec = s.video});
        // The probe's duration, by which the worker reports progress, ends with the last picture.
        EXPECT_NEAR(fqc::testing::probed_duration(FQC_WORKER_PATH, source), 40 * frame, 1e-6);

        const fs::path output = dir / (std::string(s.file) + ".mov");
        const auto run = convert(source, output);
        ASSERT_EQ(run.status, 0) << run.out;
        const auto timing = fqc::testing::stream_timing(output);
        EXPECT_EQ(timing.frames, 40);
        EXPECT_NEAR(timing.rate, 1 / frame, 1e-6);
        EXPECT_NEAR(timing.duration, 40 * frame, 1e-4);
        EXPECT_NEAR(fqc::testing::stream_start(output, "v:0"), 0, 1e-6);

        // FFmpeg cannot decode FQC: the SDK's reader reads it, against FFmpeg's reading of the source.
        const auto truth = fqc::testing::ffmpeg_rgb(source);
        const auto rgb = fqc::testing::fqc_rgb(output);
        ASSERT_EQ(truth.size(), 40 * frameBytes);
        ASSERT_EQ(rgb.size(), truth.size());
        const auto worst = fqc::testing::worst_frame(rgb, truth, frameBytes, 40);
        // About 2 dB under what FQC gives these pictures; a neighbouring frame reads near 16 dB.
        EXPECT_GE(worst.psnr, 22.0) << "frame " << worst.index;
    }
}

// The transport stream numbers H.264 as stream type 0x1b; read as the codec's own code, the
// source is known to be opaque and the FQC movie carries no alpha.
TEST(FqcWorkerStreams, H264InATransportStreamGivesAnOpaqueMovie) {
    TempDir dir;
    const fs::path source = dir / "h264.ts";
    fqc::testing::write_transport_stream(source, {.frames = 6});
    const fs::path output = dir / "h264.mov";
    const auto run = convert(source, output);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(fqc::testing::worker_probe(FQC_WORKER_PATH, output).at("alpha"), 0);
}

// A recording cut off by the file's end inside its last video sample (a B-frame, shown before
// the final picture) converts without that sample and without the picture after it, which
// would follow a hole: cut where the transport stream's demuxer drops the sample, where the
// decoder finds it damaged, and where a faststart MP4's demuxer finds it short. Damage before
// the cut is refused with the reader's message, and nothing is left behind.
TEST(FqcWorkerStreams, ACutOffEndConvertsWithoutItsLastSample) {
    TempDir dir;
    const fs::path ts = dir / "recording.ts";
    fqc::testing::write_transport_stream(ts, {.video_codec = "-c:v libx264 -pix_fmt yuv420p -bf 2 -x264-params b-adapt=0"});
    const std::size_t shown = fqc::testing::last_video_packet(ts).shown_before;
    ASSERT_EQ(shown, 38u);
    const auto truth = fqc::testing::ffmpeg_rgb(ts);
    const std::size_t frameBytes = 64 * 48 * 3;
    const fs::path output = dir / "cut.mov";
    for (const fs::path& cut : fqc::testing::cut_off_copies(ts)) {
        SCOPED_TRACE(cut.filename().string());
        fs::remove(output);
        const auto run = convert(cut, output);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(fqc::testing::stream_timing(output).frames, long(shown));
        const auto rgb = fqc::testing::fqc_rgb(output);
        ASSERT_EQ(rgb.size(), shown * frameBytes);
        // As for the whole streams above.
        const auto worst = fqc::testing::worst_frame(rgb, truth, frameBytes, shown);
        EXPECT_GE(worst.psnr, 22.0) << "frame " << worst.index;
    }
    fs::remove(output);
    const auto last = fqc::testing::last_video_packet(ts);
    for (const fs::path& damaged : fqc::testing::damaged_copies(ts, 2)) {
        SCOPED_TRACE(damaged.filename().string());
        const auto run = convert(fqc::testing::cut_copy(damaged, last.pos + last.size / 2, "damaged and cut.ts"), output);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find(R"("event":"error","message":"Cannot decode the video: )"), std::string::npos) << run.out;
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) EXPECT_NE(entry.path().extension(), ".mov") << entry.path();
}

TEST(FqcWorkerStreams, AudioTheCompanionMovieCannotHoldIsRefused) {
    TempDir dir;
    const fs::path source = dir / "opus.mp4";
    fqc::testing::write_transport_stream(source, {.audio_delay = 0.0, .audio_codec = "-c:a libopus"});
    const auto run = convert(source, dir / "opus.mov");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(R"({"event":"error","message":"Cannot export the movie: the format opus cannot be stored in a QuickTime movie"})"),
              std::string::npos)
        << run.out;
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"opus.mp4"});
}

}  // namespace
