// host-worker on sources whose container clock a stray bit, a wrap or a splice moved: the track
// lasts what its samples fill, the probe says so, every road ends with the source's own number of
// pictures, each in its place, and nothing runs on for the hours a stray time names.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "host-worker/convert_testing.hpp"
#include "testing/clock_patches.hpp"
#include "testing/colour.hpp"
#include "testing/fixtures.hpp"
#include "testing/worker_probe.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

constexpr double frame = 1001.0 / 30000.0;
constexpr int frames = 40;
constexpr std::size_t frameBytes = 64 * 48 * 3;

using host_worker::testing::convert;

// Each of the output's pictures is the source's picture of the same number.
void expectTheSourcePictures(const fs::path& output, const std::vector<std::uint8_t>& truth, double floor) {
    const auto timing = fqc::testing::stream_timing(output);
    EXPECT_EQ(timing.frames, frames);
    EXPECT_NEAR(timing.duration, frames * frame, 1e-3);
    const auto rgb = fqc::testing::ffmpeg_rgb(output);
    ASSERT_EQ(rgb.size(), truth.size());
    const auto worst = fqc::testing::worst_frame(rgb, truth, frameBytes, frames);
    EXPECT_GE(worst.psnr, floor) << "frame " << worst.index;
}

struct Road {
    const char* profile;
    const char* options;
    // dB against the source's pictures, about 2 dB under what each road gives this sharp picture;
    // a neighbouring frame reads near 16 dB.
    double floor;
};
constexpr Road roads[] = {
    {"prores-hq", "{}", 32},                             // the system writer, the source's own samples
    {"prores-hq", R"({"width":64,"height":48})", 21},    // the system writer through a composition
    {"hap", "{}", 21},                                   // the SDK, the source's own samples
    {"hap", R"({"fps":"29.97"})", 21},                   // the SDK through a composition
};

TEST(StrayTimes, ATrackLastsWhatItsSamplesFillOnEveryRoad) {
    TempDir dir;
    for (const auto& c : fqc::testing::moved_clocks()) {
        SCOPED_TRACE(c.name);
        const auto [clean, source] = fqc::testing::write_moved_clock(c, dir.path());
        const auto truth = fqc::testing::ffmpeg_rgb(clean);
        ASSERT_EQ(truth.size(), frames * frameBytes);

        EXPECT_NEAR(fqc::testing::probed_duration(HOST_WORKER_PATH, source), frames * frame, frame / 2);
        int index = 0;
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.profile) + " " + road.options);
            const fs::path output = dir / (std::string(c.name) + " " + std::to_string(index++) + ".mov");
            const auto run = convert(source, output, road.profile, road.options);
            ASSERT_EQ(run.status, 0) << run.out;
            expectTheSourcePictures(output, truth, road.floor);
        }
    }
}

// Only the end of a large file is read when it is opened, so a clock that moved for good before
// it leaves the track's end there off by as much. A composition still ends with the last picture.
TEST(StrayTimes, AClockThatMovedBeforeTheEndReadEndsWithTheLastPicture) {
    TempDir dir;
    struct Case {
        const char* name;
        std::int64_t ticks;
    } cases[] = {
        {"ten hours on", 36000LL * 90000},
        {"1.2 s back", -108000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clean = dir / (std::string(c.name) + " clean.ts");
        const fs::path source = dir / (std::string(c.name) + ".ts");
        fqc::testing::write_transport_stream(clean, {.width = 320, .height = 240, .grain = true});
        ASSERT_GT(fs::file_size(clean), 1u << 20);
        fqc::testing::shift_video_pes(clean, source, 5, frames, c.ticks);
        const fs::path output = dir / (std::string(c.name) + ".mov");
        const auto run = convert(source, output, "hap", R"({"fps":"29.97","width":64,"height":48})");
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(fqc::testing::stream_timing(output).frames, frames);
    }
}

// A time that goes back by less than a clock that moved would (a second) is the source's own
// disorder: the system writer, which keeps every picture at its time, says so.
TEST(StrayTimes, PicturesThatGoBackAreTheSourcesTiming) {
    TempDir dir;
    const fs::path clean = dir / "clean.ts";
    const fs::path source = dir / "back.ts";
    fqc::testing::write_transport_stream(clean, {});
    fqc::testing::shift_video_pes(clean, source, 20, frames, -45000);
    const auto run = convert(source, dir / "back.mov", "prores-proxy");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("the source's picture times do not increase"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(dir / "back.mov"));
}

// An AVI whose header names a rate FFmpeg cannot take (4294967295 frames a second) or one no
// movie is stored at, and a raw stream whose own header does: no road has a clock to place the
// pictures by.
TEST(StrayTimes, NoRoadTakesASourceWithoutAUsableFrameRate) {
    TempDir dir;
    const fs::path avi = dir / "clean.avi";
    fqc::testing::write_transport_stream(avi, {.video_codec = "-c:v mpeg4"});
    const fs::path h264 = dir / "clean.h264";
    fqc::testing::write_transport_stream(h264, {.video_codec = "-c:v libx264 -pix_fmt yuv420p"});
    struct Case {
        const char* name;
        std::string make;
    } cases[] = {
        {"too fast.avi", ""},
        {"too slow.avi", ""},
        {"too slow.h264", "-bsf:v h264_metadata=tick_rate=1/1000"},
        {"too fast.h264", "-bsf:v h264_metadata=tick_rate=2000000000/1"},
    };
    fqc::testing::set_avi_video_rate(avi, dir / cases[0].name, 1, 4294967295u);
    fqc::testing::set_avi_video_rate(avi, dir / cases[1].name, 4294967295u, 1);
    for (std::size_t i = 2; i < std::size(cases); ++i) {
        fqc::testing::run_command("ffmpeg -v error -y -i " + shell_quoted(h264) + " -c copy " + cases[i].make + " " +
                                  shell_quoted(dir / cases[i].name));
    }
    for (const auto& c : cases) {
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(c.name) + " " + road.profile + " " + road.options);
            const fs::path output = dir / (std::string(c.name) + ".mov");
            const auto run = convert(dir / c.name, output, road.profile, road.options);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.out.find("Source has no usable frame rate"), std::string::npos) << run.out;
            EXPECT_FALSE(fs::exists(output));
        }
    }
}

}  // namespace
