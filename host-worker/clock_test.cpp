// host-worker on sources whose container clock starts late (MPEG-TS, whose FFmpeg muxer starts
// at 1.4 s): every road's output begins at time 0 with the source's own frames, as FFmpeg reads
// them back, and tracks keep their offsets against each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/colour.hpp"
#include "host-worker/convert_testing.hpp"
#include "testing/fixtures.hpp"
#include "testing/worker_probe.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::packet_count;
using fqc::testing::stream_start;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

constexpr double frame = 1001.0 / 30000.0;

using host_worker::testing::convert;

TEST(ConvertClock, EveryRoadStartsALateClockAtZeroWithTheSourceFrames) {
    TempDir dir;
    const fs::path source = dir / "late.ts";
    fqc::testing::TransportStreamSpec spec;
    spec.width = 128;
    spec.height = 96;
    fqc::testing::write_transport_stream(source, spec);
    ASSERT_GT(stream_start(source, "v:0"), 1.0);
    const auto truth = fqc::testing::ffmpeg_rgb(source);
    const std::size_t frameBytes = 128 * 96 * 3;
    ASSERT_EQ(truth.size(), 40 * frameBytes);
    struct Road {
        const char* profile;
        const char* options;
        // dB against the source's pictures, about 2 dB under what each road gives this sharp
        // picture; a neighbouring frame reads near 16 dB.
        double floor;
    } roads[] = {
        {"prores-hq", "{}", 34},              // the system writer, the source's own samples
        {"h264", R"({"fps":"29.97"})", 23},  // the system writer through a composition
        {"hap", "{}", 24},                   // the SDK, the source's own samples
        {"hap", R"({"fps":"29.97"})", 24},   // the SDK through a composition
    };
    int index = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(std::string(road.profile) + " " + road.options);
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        const auto run = convert(source, output, road.profile, road.options);
        ASSERT_EQ(run.status, 0) << run.out;
        const auto timing = fqc::testing::stream_timing(output);
        EXPECT_EQ(timing.frames, 40);
        EXPECT_NEAR(timing.rate, 1 / frame, 1e-6);
        EXPECT_NEAR(timing.duration, 40 * frame, 1e-4);
        EXPECT_NEAR(stream_start(output, "v:0"), 0, 1e-6);
        const auto format = fqc::testing::ffprobe_fields(
            fqc::testing::run_command("ffprobe -v error -show_entries format=duration -of default=nw=1 " + shell_quoted(output)));
        EXPECT_NEAR(std::stod(format.at("duration")), 40 * frame, 1e-3);
        const auto rgb = fqc::testing::ffmpeg_rgb(output);
        ASSERT_EQ(rgb.size(), truth.size());
        const auto worst = fqc::testing::worst_frame(rgb, truth, frameBytes, 40);
        EXPECT_GE(worst.psnr, road.floor) << "frame " << worst.index;
    }
}

TEST(ConvertClock, TracksKeepTheirOffsetsAgainstEachOther) {
    TempDir dir;
    struct Case {
        const char* name;
        double audioDelay;
        const char* profile;
    } cases[] = {
        {"audio after video, system writer", 0.5, "prores-hq"},
        {"audio after video, SDK", 0.5, "hap"},
        {"video after audio, system writer", -0.75, "prores-hq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / (std::string(c.name) + ".ts");
        fqc::testing::write_transport_stream(source, {.audio_delay = c.audioDelay});
        const double video = stream_start(source, "v:0"), audio = stream_start(source, "a:0");
        const double clock = std::min(video, audio);
        const fs::path output = dir / (std::string(c.name) + ".mov");
        const auto run = convert(source, output, c.profile);
        ASSERT_EQ(run.status, 0) << run.out;
        // The muxer places a late track by an edit counted in milliseconds.
        EXPECT_NEAR(stream_start(output, "v:0"), video - clock, 0.001);
        EXPECT_NEAR(stream_start(output, "a:0"), audio - clock, 0.001);
        EXPECT_EQ(packet_count(output, "v:0"), 40);
        EXPECT_EQ(packet_count(output, "a:0"), packet_count(source, "a:0"));
    }

    // A first frame that comes late against the audio is no frame-grid timing for the SDK.
    const fs::path late = dir / "video after audio, system writer.ts";
    const auto refused = convert(late, dir / "refused.mov", "hap");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("Variable or offset frame timing: select an explicit frame rate for this output"),
              std::string::npos)
        << refused.out;
}

// A cut that kept its times (a clock that starts at 10 s) in containers whose header names where
// the clock ends: the movie lasts what the samples do, not the header's 12 s, through a
// composition too, and the probe says so.
TEST(ConvertClock, ACutThatKeptItsTimesLastsWhatItsSamplesDo) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* codec;
    } cases[] = {
        {"cut.mkv", "-c:v libx264 -pix_fmt yuv420p"},
        {"cut.webm", "-c:v libvpx -b:v 1M"},
        {"cut.asf", "-c:v wmv2 -q:v 2"},
        {"cut.wtv", "-c:v mpeg2video -q:v 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path source = dir / c.file;
        fqc::testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25 -frames:v 50 " + std::string(c.codec) +
                                  " -output_ts_offset 10 " + shell_quoted(source));
        ASSERT_NEAR(stream_start(source, "v:0"), 10, 1e-3);
        // WTV's header rounds its clock's end down by a frame.
        EXPECT_NEAR(fqc::testing::probed_duration(HOST_WORKER_PATH, source), 2, 0.045);
        const fs::path output = dir / (std::string(c.file) + ".mov");
        const auto run = convert(source, output, "hap", R"({"fps":"25"})");
        ASSERT_EQ(run.status, 0) << run.out;
        const auto timing = fqc::testing::stream_timing(output);
        EXPECT_EQ(timing.frames, 50);
        EXPECT_NEAR(timing.duration, 2, 1e-6);
        const auto truth = fqc::testing::ffmpeg_rgb(source);
        const auto rgb = fqc::testing::ffmpeg_rgb(output);
        ASSERT_EQ(rgb.size(), truth.size());
        // About 2 dB under what Hap gives this picture; a neighbouring frame reads near 16 dB.
        const auto worst = fqc::testing::worst_frame(rgb, truth, 64 * 48 * 3, 50);
        EXPECT_GE(worst.psnr, 22.0) << "frame " << worst.index;
    }
}

// Matroska counts milliseconds, which a track's frame step need not divide: the system writer
// keeps every picture at its own time, so a variable rate converts and a late track stays in
// step with the sound to the millisecond.
TEST(ConvertClock, PicturesOffTheFrameStepKeepTheirTimes) {
    TempDir dir;
    const std::string picture = "ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=";
    struct Case {
        const char* name;
        std::string command;
    } cases[] = {
        {"variable rate.mkv",
         picture + "30 -vf 'trim=end_frame=60,settb=1/1000,setpts=N*33+gt(mod(N\\,3)\\,0)*11' -fps_mode passthrough "
                   "-enc_time_base 1:1000 -c:v libx264 -pix_fmt yuv420p"},
        {"video after audio.mkv",
         picture + "25 -f lavfi -i sine=sample_rate=48000 -filter_complex "
                   "'[0:v]trim=end_frame=50,setpts=PTS-STARTPTS+0.5/TB[v];[1:a]atrim=duration=2[a]' "
                   "-map '[v]' -map '[a]' -c:v libx264 -pix_fmt yuv420p -c:a aac"},
    };
    for (const Case& c : cases) {
        const fs::path source = dir / c.name;
        fqc::testing::run_command(c.command + " " + shell_quoted(source));
        const std::vector<double> times = fqc::testing::picture_times(source);
        ASSERT_GE(times.size(), 50u) << c.name;
        const auto truth = fqc::testing::ffmpeg_pictures(source);
        for (const char* profile : {"prores-hq", "h264"}) {
            SCOPED_TRACE(std::string(c.name) + " " + profile);
            const fs::path output = dir / (std::string(c.name) + "." + profile + ".mov");
            const auto run = convert(source, output, profile);
            EXPECT_EQ(run.status, 0) << run.out;
            if (run.status != 0) continue;
            const std::vector<double> got = fqc::testing::picture_times(output);
            ASSERT_EQ(got.size(), times.size());
            for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(got[i], times[i], 1e-6) << "picture " << i;
            const auto rgb = fqc::testing::ffmpeg_pictures(output);
            ASSERT_EQ(rgb.size(), truth.size());
            // About 2 dB under what either road gives this picture; a neighbouring frame reads near 16 dB.
            const auto worst = fqc::testing::worst_frame(rgb, truth, 64 * 48 * 3, times.size());
            EXPECT_GE(worst.psnr, 30.0) << "frame " << worst.index;
        }
    }
}

// Everyday movies whose video starts a moment after the sound: every road starts the video at 0
// with the source's first picture, holds every picture once, and keeps the sound in its place
// against the pictures (a flash and a beep made at the same instant stay together within half a
// frame). Opus cannot be copied into a QuickTime movie; those rows re-encode the sound.
class EverydayMovies : public ::testing::TestWithParam<fqc::testing::FlashAndBeepSource> {};

TEST_P(EverydayMovies, StartTheVideoAtZeroWithTheSoundInItsPlace) {
    const auto& s = GetParam();
    TempDir dir;
    const fs::path source = dir / s.file;
    fqc::testing::write_flash_and_beep(source, s);
    const std::size_t frameBytes = 96 * 64 * 3;
    const auto truth = fqc::testing::read_flash_and_beep(source, frameBytes);

    const std::string sound = s.opus ? R"("audioCodec":"aac")" : "";
    const std::string sized = R"("width":48,"height":32)";
    struct Road {
        const char* profile;
        std::string options;
        bool halved;
    } roads[] = {
        {"hap", "{" + sound + "}", false},
        {"hap", "{" + sized + (s.opus ? "," + sound : "") + "}", true},
        {"h264", R"({"audioCodec":"aac"})", false},
        {"h264", "{" + sized + R"(,"audioCodec":"aac"})", true},
    };
    int index = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(std::string(road.profile) + " " + road.options);
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        const auto run = convert(source, output, road.profile, road.options);
        ASSERT_EQ(run.status, 0) << run.out;
        host_worker::testing::expectFlashAndBeepKept(output, truth.pictures, 96, 64, road.halved, truth.flash,
                                                     truth.beep_after_flash, truth.frame);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, EverydayMovies, ::testing::ValuesIn(fqc::testing::flash_and_beep_sources()));

}  // namespace
