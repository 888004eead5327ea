// host-worker on the MPEG family as containers without sample tables carry it (program and
// transport streams, raw streams, AVI): each source converts with the frames FFmpeg reads from
// it, where FFmpeg places them, through a composition too, to the end of its last picture;
// damaged pictures are refused, never concealed; and audio that a movie cannot hold is refused
// before any work.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using fqc::testing::run_command;
using fqc::testing::shell_quoted;
using fqc::testing::stream_start;
using fqc::testing::TempDir;

constexpr double frame = 1001.0 / 30000.0;

fqc::testing::CommandRun convert(const fs::path& source, const fs::path& output, const std::string& options = "{}",
                                 const std::string& profile = "prores-hq") {
    return host_worker::testing::hostWorker({source, output, profile, options});
}

// The pictures FFmpeg decodes from a movie's first video stream.
int decoded_frames(const fs::path& movie) {
    return std::stoi(fqc::testing::ffprobe_fields(
                         run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                                     "-of default=nw=1 " + shell_quoted(movie)))
                         .at("nb_read_frames"));
}

// Where a movie's first picture belongs, in seconds after the container's start: where FFmpeg
// presents it, except in AVI and raw streams, which count frames from their first sample's place
// and whose first picture FFmpeg presents as many frames late as the decoder reorders.
double first_picture_place(const fs::path& movie) {
    const std::string type = movie.extension().string();
    const bool counted = type == ".avi" || type == ".m2v" || type == ".m1v" || type == ".h264";
    return counted ? 0 : fqc::testing::first_picture_time(movie);
}

std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// How large a source is made: 40 small pictures; 40 larger ones, so that only the end of the
// file is read when it is opened; or 160 grainy ones, more than a raw stream is counted when it
// is opened, whose duration is then only FFmpeg's estimate, if any.
enum class Size { small, large, uncounted };
// What FFmpeg makes of an uncounted source's duration: nothing, or a guess from the rate its
// header names.
enum class Guess { none, tooShort, tooLong };

// A source the fixture writer makes: its video encoder options, and a tone beside it or not.
struct Source {
    const char* name;
    const char* file;
    const char* video;
    bool audio = false;
    Size size = Size::small;
    Guess guess = Guess::none;
    // Bits a second to name in every MPEG sequence header instead of the encoder's figure.
    std::uint32_t namedRate = 0;
    // FFmpeg times a raw MPEG-1 stream's second picture a frame after the first one ends, so its
    // reading shows the first picture twice, as its command line does; a conversion shows it once.
    int shownTwice = 0;
    // Pictures to make, where not as many as its size says.
    int pictures = 0;
};

// Names `rate` in every sequence header of an MPEG elementary stream, the figure FFmpeg
// estimates the stream's duration from.
void nameBitRate(const fs::path& stream, std::uint32_t rate) {
    std::ifstream in(stream, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::uint32_t units = rate / 400;
    for (std::size_t i = 0; i + 11 <= bytes.size(); ++i) {
        if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1 || bytes[i + 3] != 0xb3) continue;
        // 18 bits after the picture size, aspect and rate codes.
        bytes[i + 8] = std::uint8_t(units >> 10);
        bytes[i + 9] = std::uint8_t(units >> 2);
        bytes[i + 10] = std::uint8_t((bytes[i + 10] & 0x3f) | ((units & 3) << 6));
    }
    std::ofstream(stream, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(ConvertStreams, MpegFamilySourcesConvertWithTheFramesFfmpegReads) {
    TempDir dir;
    const Source sources[] = {
        {"MPEG-2 and MP2 audio in a program stream", "mpeg2 mp2.mpg", "-c:v mpeg2video", true},
        {"MPEG-2 with B-frames and open GOPs in a transport stream", "mpeg2 open.ts", "-c:v mpeg2video -bf 2 -g 12"},
        {"MPEG-1 in a program stream", "mpeg1.mpg", "-c:v mpeg1video"},
        {"H.264 in a program stream", "h264.mpg", "-c:v libx264 -pix_fmt yuv420p"},
        {"H.264 with four slices a picture in a transport stream", "slices.ts",
         "-c:v libx264 -pix_fmt yuv420p -x264-params slices=4"},
        {"MPEG-4 part 2 with B-frames in a program stream", "mpeg4.mpg", "-c:v mpeg4 -bf 2"},
        // AVI keeps no presentation times: FFmpeg presents its first picture one frame late, and
        // it belongs at 0.
        {"MPEG-4 part 2 with B-frames in AVI", "mpeg4.avi", "-c:v mpeg4 -bf 2"},
    };
    const std::size_t frameBytes = 64 * 48 * 3;
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const fs::path source = dir / s.file;
        fqc::testing::write_transport_stream(
            source, {.audio_delay = s.audio ? std::optional(0.0) : std::nullopt, .video_codec = s.video, .audio_codec = "-c:a mp2"});
        const auto truth = fqc::testing::ffmpeg_rgb(source);
        ASSERT_EQ(truth.size(), 40 * frameBytes);

        const fs::path output = dir / (std::string(s.file) + ".mov");
        const auto run = convert(source, output);
        ASSERT_EQ(run.status, 0) << run.out;
        const auto timing = fqc::testing::stream_timing(output);
        EXPECT_EQ(timing.frames, 40);
        EXPECT_NEAR(timing.rate, 1 / frame, 1e-6);
        EXPECT_NEAR(timing.duration, 40 * frame, 1e-4);
        // The muxer places a late track by an edit counted in milliseconds. Video that follows its
        // sound by a moment starts at 0, and the sound before it is cut by an edit.
        EXPECT_NEAR(stream_start(output, "v:0"), s.audio ? 0 : first_picture_place(source), 0.001);
        if (s.audio) {
            ASSERT_LT(stream_start(source, "a:0"), stream_start(source, "v:0"));
            EXPECT_EQ(packet_count(output, "a:0"), packet_count(source, "a:0"));
            EXPECT_NEAR(stream_start(output, "a:0"), 0, 0.001);
        }
        const auto rgb = fqc::testing::ffmpeg_rgb(output);
        ASSERT_EQ(rgb.size(), truth.size());
        const auto worst = fqc::testing::worst_frame(rgb, truth, frameBytes, 40);
        // About 2 dB under what ProRes HQ gives these small pictures; a neighbouring frame reads
        // near 16 dB.
        EXPECT_GE(worst.psnr, 32.0) << "frame " << worst.index;
    }
}

// A composition covers the source's timeline from 0 to the end of its last picture, whatever
// FFmpeg estimates the container's duration to be or its header claims: a picture that starts
// after 0 is shown from 0 on, AVI and raw streams show theirs at 0 however late FFmpeg presents
// them, video that follows its sound by a moment starts at 0, and every composed movie ends with
// the source's last picture, also where the source is too large to be counted when it is opened.
TEST(ConvertStreams, ComposedOutputsEndWithTheLastPicture) {
    TempDir dir;
    const Source sources[] = {
        {"MPEG-2 in a program stream", "mpeg2.mpg", "-c:v mpeg2video"},
        {"MPEG-2 and MP2 audio in a program stream", "mpeg2 mp2.mpg", "-c:v mpeg2video", true},
        {"H.264 in a program stream", "h264.mpg", "-c:v libx264 -pix_fmt yuv420p"},
        {"H.264 in a program stream, larger", "h264 large.mpg", "-c:v libx264 -pix_fmt yuv420p -b:v 6M", false, Size::large},
        {"H.264 in a transport stream", "h264.ts", "-c:v libx264 -pix_fmt yuv420p"},
        {"MPEG-2 elementary stream", "mpeg2.m2v", "-c:v mpeg2video -bf 2"},
        {"MPEG-4 part 2 with B-frames in AVI", "mpeg4.avi", "-c:v mpeg4 -bf 2"},
        // Its header counts from the clock's 0, two frames before the first picture.
        {"H.264 with B-frames in FLV", "h264.flv", "-c:v libx264 -pix_fmt yuv420p"},
        // FFmpeg knows no duration for these.
        {"MPEG-2 elementary stream, too large to count", "mpeg2 large.m2v", "-c:v mpeg2video -qmin 1 -q:v 1 -bf 2", false,
         Size::uncounted},
        {"H.264 elementary stream, too large to count", "h264 large.h264",
         "-c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p", false, Size::uncounted},
        // FFmpeg guesses a duration from the rate the header names: the largest MPEG-1 can name
        // gives a small part of it, a rate far under the stream's own minutes past its end.
        {"MPEG-1 elementary stream, too large to count", "mpeg1 large.m1v", "-c:v mpeg1video -qmin 1 -q:v 1 -bf 2", false,
         Size::uncounted, Guess::tooShort, 0, 1},
        {"MPEG-1 elementary stream naming a low rate, too large to count", "mpeg1 slow.m1v",
         "-c:v mpeg1video -qmin 1 -q:v 1 -bf 2", false, Size::uncounted, Guess::tooLong, 1'000'000, 1},
        // Fewer pictures than the decoder's announced delay of two.
        {"One H.264 picture in a transport stream", "one.ts", "-c:v libx264 -pix_fmt yuv420p", false, Size::small,
         Guess::none, 0, 0, 1},
        {"One H.264 picture in FLV", "one.flv", "-c:v libx264 -pix_fmt yuv420p", false, Size::small, Guess::none, 0, 0, 1},
        {"Two H.264 pictures in AVI", "two.avi", "-c:v libx264 -pix_fmt yuv420p", false, Size::small, Guess::none, 0, 0, 2},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const bool uncounted = s.size == Size::uncounted;
        const int width = s.size == Size::small ? 128 : uncounted ? 320 : 640;
        const int height = width * 3 / 4;
        const int count = s.pictures != 0 ? s.pictures : uncounted ? 160 : 40;
        const fs::path source = dir / s.file;
        fqc::testing::write_transport_stream(source, {.width = width,
                                                      .height = height,
                                                      .frames = count,
                                                      .audio_delay = s.audio ? std::optional(0.0) : std::nullopt,
                                                      .grain = uncounted,
                                                      .video_codec = s.video,
                                                      .audio_codec = "-c:a mp2"});
        if (s.namedRate != 0) nameBitRate(source, s.namedRate);
        if (uncounted) {
            ASSERT_GT(fs::file_size(source), 16u << 20);
        }
        const int pictures = decoded_frames(source);
        ASSERT_EQ(pictures, count);
        const double first = s.audio ? 0 : first_picture_place(source);
        // ffprobe prints times to the microsecond.
        const long frames = long(std::ceil(first / frame + pictures - 1e-3));
        const auto truth = fqc::testing::ffmpeg_rgb(source);
        const std::size_t frameBytes = std::size_t(width) * std::size_t(height) * 3;
        ASSERT_EQ(truth.size(), std::size_t(pictures + s.shownTwice) * frameBytes);

        const double length = fqc::testing::probed_duration(HOST_WORKER_PATH, source);
        if (uncounted) {
            // The fixture is what its row says: the probe, like the asset, has only FFmpeg's guess.
            switch (s.guess) {
                case Guess::none: EXPECT_FALSE(std::isfinite(length)) << length; break;
                case Guess::tooShort: EXPECT_LT(length, pictures * frame - 1); break;
                case Guess::tooLong: EXPECT_GT(length, pictures * frame + 1); break;
            }
        } else if (first < 1e-6) {
            // To a tick of the container's clock, which may count milliseconds.
            const std::string base = fqc::testing::probe_stream(source, "v:0", "time_base").at("time_base");
            const double tick = 1.0 / std::stod(base.substr(base.find('/') + 1));
            EXPECT_NEAR(length, pictures * frame, std::max(tick, 1e-6));
        }
        struct Road {
            const char* profile;
            std::string options;
            bool halved;
            // dB against the source's last picture (halved by averaging for the scaled road), about
            // 3 dB under what each road gives it, clean or grainy; the picture before it reads near
            // 9 dB, grainy 12 to 14.
            double floor, grainyFloor;
        } roads[] = {
            {"prores-hq",
             R"({"fps":"29.97","width":)" + std::to_string(width / 2) + R"(,"height":)" + std::to_string(height / 2) + "}",
             true, 20, 18},
            {"hap", R"({"fps":"29.97"})", false, 24, 17.5},
        };
        for (const Road& road : roads) {
            SCOPED_TRACE(road.profile);
            const fs::path output = dir / (std::string(s.file) + "." + road.profile + ".mov");
            const auto run = convert(source, output, road.options, road.profile);
            ASSERT_EQ(run.status, 0) << run.out;
            const auto timing = fqc::testing::stream_timing(output);
            EXPECT_EQ(timing.frames, frames);
            EXPECT_NEAR(timing.duration, double(frames) * frame, 1e-4);
            const auto rgb = fqc::testing::ffmpeg_rgb(output);
            const auto expected = road.halved ? fqc::testing::halved(truth, width, height) : truth;
            const std::size_t outBytes = road.halved ? frameBytes / 4 : frameBytes;
            ASSERT_EQ(rgb.size(), std::size_t(frames) * outBytes);
            const std::vector<std::uint8_t> last(rgb.end() - long(outBytes), rgb.end());
            const std::vector<std::uint8_t> sourceLast(expected.end() - long(outBytes), expected.end());
            EXPECT_GE(fqc::testing::frame_psnr(last, sourceLast, outBytes, 0), uncounted ? road.grainyFloor : road.floor);
        }
    }
}

// Matroska, FLV and NUT index key frames only; at the source's rate a scaled output still holds
// every picture, one frame apart, not one a key-frame interval.
TEST(ConvertStreams, AtTheSourceRateEveryPictureStaysWhereTheIndexListsKeyFramesOnly) {
    TempDir dir;
    for (const char* container : {"mkv", "flv", "nut"}) {
        SCOPED_TRACE(container);
        const fs::path source = dir / (std::string("gop.") + container);
        fqc::testing::write_transport_stream(source, {.video_codec = "-c:v libx264 -pix_fmt yuv420p -g 12"});
        ASSERT_EQ(decoded_frames(source), 40);
        const fs::path output = dir / (std::string(container) + ".mov");
        const auto run = convert(source, output, R"({"width":32,"height":24})");
        ASSERT_EQ(run.status, 0) << run.out;
        const auto timing = fqc::testing::stream_timing(output);
        EXPECT_EQ(timing.frames, 40);
        // FLV's clock counts milliseconds.
        EXPECT_NEAR(timing.duration, 40 * frame, 2e-3);
        const auto rgb = fqc::testing::ffmpeg_rgb(output);
        const auto truth = fqc::testing::halved(fqc::testing::ffmpeg_rgb(source), 64, 48);
        ASSERT_EQ(rgb.size(), truth.size());
        EXPECT_GE(fqc::testing::worst_frame(rgb, truth, 32 * 24 * 3, 40).psnr, 20);
    }
}

// AVI counts its time in frames of 1001/24000 s: at the source's rate every road keeps that
// rate exactly, so a long film-rate AVI neither drifts off the SDK roads' timeline (refused as
// variable timing) nor gains a picture through a composition.
TEST(ConvertStreams, FilmRateAviKeepsItsExactRate) {
    TempDir dir;
    constexpr int pictures = 520;
    const fs::path source = dir / "film.avi";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=24000/1001 -frames:v " + std::to_string(pictures) +
                " -c:v mpeg4 -q:v 5 " + shell_quoted(source));
    for (const auto& [profile, options] : {std::pair{"hap", "{}"}, std::pair{"h264", R"({"width":32,"height":24})"}}) {
        SCOPED_TRACE(profile);
        const fs::path output = dir / (std::string(profile) + ".mov");
        const auto run = convert(source, output, options, profile);
        ASSERT_EQ(run.status, 0) << run.out;
        const auto timing = fqc::testing::stream_timing(output);
        EXPECT_EQ(timing.frames, pictures);
        EXPECT_NEAR(timing.rate, 24000.0 / 1001.0, 1e-6);
        EXPECT_NEAR(timing.duration, pictures * 1001.0 / 24000.0, 1e-4);
    }
}

TEST(ConvertStreams, DamagedPicturesAreRefusedNeverConcealed) {
    struct Kind {
        const char* name;
        const char* file;
        const char* video;
        bool concealedOnly = false;
        // Larger pictures, many of them: H.264's frame threads have later pictures in the
        // decoder when the damage is found, and hand a concealed picture out before its
        // flags say so.
        bool inFlight = false;
    } kinds[] = {
        {"H.264 in a movie", "h264.mov", "-c:v libx264 -pix_fmt yuv420p"},
        {"H.264 in a movie, damage only concealment shows", "h264.mov", "-c:v libx264 -pix_fmt yuv420p", true},
        {"H.264 with B-frames, pictures in flight past the damage", "h264.mp4", "-c:v libx264 -pix_fmt yuv420p -bf 2",
         true, true},
        {"MPEG-4 part 2 with B-frames in AVI", "mpeg4.avi", "-c:v mpeg4 -bf 2"},
        {"MPEG-2 with B-frames in a transport stream", "mpeg2.ts", "-c:v mpeg2video -bf 2"},
        {"ProRes in a movie", "prores.mov", "-c:v prores_ks -profile:v 3"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const fs::path source = dir / k.file;
        fqc::testing::write_transport_stream(source, {.width = k.inFlight ? 640 : 128,
                                                      .height = k.inFlight ? 360 : 96,
                                                      .frames = k.inFlight ? 90 : 40,
                                                      .video_codec = k.video});
        const auto copies = fqc::testing::damaged_copies(source, 6, k.concealedOnly);
        ASSERT_EQ(copies.size(), 6u);
        const auto sources = entries(dir.path());
        for (const fs::path& copy : copies) {
            SCOPED_TRACE(copy.filename().string());
            const auto run = convert(copy, dir / "out.mov");
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_NE(run.out.find(R"("event":"error","message":"Cannot decode the video: )"), std::string::npos)
                << run.out;
            EXPECT_EQ(entries(dir.path()), sources);
        }
    }
}

// A recording cut off by the file's end inside its last video sample (a B-frame, shown before
// the final picture) converts on both roads, without that sample and without the picture after
// it, which would follow a hole: a transport stream cut where its demuxer drops the sample and
// where the decoder finds it damaged, and a faststart MP4 whose demuxer finds it short.
TEST(ConvertStreams, ACutOffEndConvertsWithoutItsLastSample) {
    TempDir dir;
    const fs::path ts = dir / "recording.ts";
    fqc::testing::write_transport_stream(
        ts, {.width = 128, .height = 96, .video_codec = "-c:v libx264 -pix_fmt yuv420p -bf 2 -x264-params b-adapt=0"});
    const std::size_t shown = fqc::testing::last_video_packet(ts).shown_before;
    ASSERT_EQ(shown, 38u);
    const auto truth = fqc::testing::ffmpeg_rgb(ts);
    const std::size_t frameBytes = 128 * 96 * 3;
    for (const fs::path& cut : fqc::testing::cut_off_copies(ts)) {
        for (const char* profile : {"prores-hq", "hap"}) {
            SCOPED_TRACE(cut.filename().string() + ", " + profile);
            const fs::path output = dir / (std::string(profile) + ".mov");
            fs::remove(output);
            const auto run = convert(cut, output, "{}", profile);
            ASSERT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(fqc::testing::stream_timing(output).frames, long(shown));
            const auto rgb = fqc::testing::ffmpeg_rgb(output);
            ASSERT_EQ(rgb.size(), shown * frameBytes);
            // About 3 dB under what either road gives these pictures; a neighbouring one reads near 16 dB.
            const auto worst = fqc::testing::worst_frame(rgb, truth, frameBytes, shown);
            EXPECT_GE(worst.psnr, 24.0) << "frame " << worst.index;
        }
    }
}

TEST(ConvertStreams, AudioAMovieCannotHoldIsRefusedBeforeAnyWork) {
    TempDir dir;
    const fs::path source = dir / "opus.webm";
    fqc::testing::write_transport_stream(source,
                                         {.audio_delay = 0.0, .video_codec = "-c:v libvpx-vp9", .audio_codec = "-c:a libopus"});

    const auto copied = convert(source, dir / "copied.mov");
    EXPECT_EQ(copied.status, 1);
    EXPECT_EQ(copied.out, "{\"event\":\"error\",\"message\":\"Audio cannot be copied into MOV\"}\n");
    EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"opus.webm"});

    // Re-encoded, the same audio has a place in the movie.
    const auto encoded = convert(source, dir / "encoded.mov", R"({"audioCodec":"aac"})");
    ASSERT_EQ(encoded.status, 0) << encoded.out;
    EXPECT_EQ(fqc::testing::probe_stream(dir / "encoded.mov", "a:0", "codec_name").at("codec_name"), "aac");
}

}  // namespace
