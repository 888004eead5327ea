// host-worker on recordings that start away from a picture their decoder can start from (a
// transport stream recorded from mid-way, a stream copy trimmed between key frames) and on movies
// whose container counts frames while their pictures come reordered (AVI with B-frames): every
// road converts the pictures FFmpeg shows, each once, the first at 0, with the sound in its place
// against them; a damaged picture from there on is still refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host-worker/convert_testing.hpp"
#include "testing/colour.hpp"
#include "testing/fixtures.hpp"
#include "testing/mid_stream.hpp"
#include "testing/worker_probe.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::mid_stream_height;
using fqc::testing::mid_stream_width;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

constexpr double frame = 0.04;

using host_worker::testing::convert;

struct Road {
    const char* profile;
    const char* options;
    bool halved;
    // dB against FFmpeg's decoding of the source, 2 to 3 dB under what each road gives these
    // small pictures; a neighbouring frame reads 18 dB on average, 22 at most.
    double floor;
};
const Road roads[] = {
    {"prores-hq", "{}", false, 32},  // the system writer, the source's own samples
    {"hap", "{}", false, 22},        // the SDK, the source's own samples
    // The system writer through a composition; 4:2:0 chroma of 80x48 pictures loses much of the
    // test picture's colour.
    {"h264", R"({"width":80,"height":48,"audioCodec":"aac"})", true, 18},
};

class MidStream : public ::testing::TestWithParam<fqc::testing::MidStreamSource> {};

TEST_P(MidStream, EveryRoadConvertsThePicturesFfmpegShowsWithTheSoundInItsPlace) {
    TempDir dir;
    const fs::path source = dir / GetParam().file;
    const auto movie = fqc::testing::make_mid_stream(source, GetParam());
    ASSERT_GT(movie.count, 25u);
    EXPECT_NEAR(fqc::testing::probed_duration(HOST_WORKER_PATH, source), double(movie.count) * frame, frame);
    int index = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(std::string(road.profile) + " " + road.options);
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        const auto run = convert(source, output, road.profile, road.options);
        ASSERT_EQ(run.status, 0) << run.out;
        host_worker::testing::expectFlashAndBeepKept(output, movie.pictures, mid_stream_width, mid_stream_height, road.halved,
                                                     movie.flash, movie.beep_after_flash, frame, road.floor);
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, MidStream, ::testing::ValuesIn(fqc::testing::mid_stream_sources()));

// Converts a movie without sound (160x96 pictures) on every road: each output holds FFmpeg's
// pictures of the source, each once and in its place, the first at 0, and how long they last is
// what the probe says.
void expectEveryRoadKeepsThePictures(const fs::path& source) {
    const std::size_t frameBytes = std::size_t(mid_stream_width) * mid_stream_height * 3;
    const auto truth = fqc::testing::ffmpeg_pictures(source);
    const std::size_t pictures = truth.size() / frameBytes;
    ASSERT_GT(pictures, 25u);
    EXPECT_NEAR(fqc::testing::probed_duration(HOST_WORKER_PATH, source), double(pictures) * frame, frame / 2);
    for (const Road& road : roads) {
        SCOPED_TRACE(road.profile);
        const fs::path output = source.string() + "." + road.profile + ".mov";
        const auto run = convert(source, output, road.profile, road.options);
        ASSERT_EQ(run.status, 0) << run.out;
        const std::size_t outBytes = road.halved ? frameBytes / 4 : frameBytes;
        const auto got = fqc::testing::ffmpeg_pictures(output);
        const auto expected = road.halved ? fqc::testing::halved(truth, mid_stream_width, mid_stream_height) : truth;
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(fqc::testing::misplaced_frame(got, expected, outBytes), std::nullopt);
        EXPECT_GE(fqc::testing::worst_frame(got, expected, outBytes, pictures).psnr, road.floor);
        EXPECT_NEAR(fqc::testing::stream_start(output, "v:0"), 0, 1e-6);
    }
}

// A raw stream carries no times: it starts with its first picture all the same, and lasts what
// its pictures do.
TEST(MidStreamRaw, AnH264StreamRecordedFromMidWayStartsWithItsFirstPicture) {
    TempDir dir;
    const fs::path source = dir / "mid.h264";
    fqc::testing::write_mid_stream_h264(source);
    expectEveryRoadKeepsThePictures(source);
}

// Raw MPEG-1 and MPEG-2 streams with B-frames count frames as AVI does: each picture at its
// sample's place (FFmpeg times all but MPEG-1's first a frame late), as many as there are.
TEST(ReorderedRawStreams, ShowEveryPictureAtItsSamplesPlace) {
    TempDir dir;
    for (const std::string codec : {"mpeg1video", "mpeg2video"}) {
        SCOPED_TRACE(codec);
        const fs::path source = dir / (codec + ".mpv");
        fqc::testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=160x96:r=25 -frames:v 50 -c:v " + codec +
                                  " -bf 2 -q:v 3 -f " + codec + " " + shell_quoted(source));
        expectEveryRoadKeepsThePictures(source);
    }
}

// The pictures a recording from mid-way starts without are no damage; its first picture damaged,
// or one after it, is.
TEST(MidStreamDamage, APictureDamagedFromTheStartOnIsRefused) {
    TempDir dir;
    const auto& copied = fqc::testing::mid_stream_source(fqc::testing::MidStreamSource::Made::copied);
    const fs::path source = dir / copied.file;
    fqc::testing::make_mid_stream(source, copied);
    const auto clean = convert(source, dir / "clean.mov", "hap");
    ASSERT_EQ(clean.status, 0) << clean.out;
    for (const double seconds : {0.0, 1.0}) {
        SCOPED_TRACE(seconds);
        const fs::path damaged = fqc::testing::damaged_picture_copy(source, seconds, "damaged.mkv");
        ASSERT_NE(fqc::testing::ffmpeg_pictures(damaged), fqc::testing::ffmpeg_pictures(source));
        for (const char* profile : {"prores-hq", "hap"}) {
            SCOPED_TRACE(profile);
            const fs::path output = dir / (std::string(profile) + ".mov");
            const auto run = convert(damaged, output, profile);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.out.find("Cannot decode the video: the decoder reported a damaged frame"), std::string::npos)
                << run.out;
            EXPECT_FALSE(fs::exists(output));
        }
    }
}

}  // namespace
