// Containers whose durations FFmpeg estimates (program and transport streams, raw streams), whose
// header counts from another zero (FLV) or whose pictures carry no presentation times (AVI): each
// track still ends exactly where the reader's last sample of it ends, also where the file is
// larger than the stretch read at its end. Where it cannot be read, the asset says its duration
// is only an estimate.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

constexpr double frame = 1001.0 / 30000.0;

// Where the reader's last sample of a track ends; a picture that names no duration lasts a frame.
double last_sample_end(const std::shared_ptr<const av::Asset>& asset, const av::Track& track) {
    std::shared_ptr<av::ReaderOutput> output;
    if (track.media_type == av::MediaType::video) {
        output = std::make_shared<av::TrackOutput>(track, av::VideoOutputSettings{});
    } else {
        output = std::make_shared<av::AudioTrackOutput>(track, std::nullopt);
    }
    auto reader = av::AssetReader::create(asset);
    if (!reader) return -1;
    (*reader)->add_output(output);
    if (!(*reader)->start_reading()) return -1;
    double end = -1;
    while (auto sample = output->copy_next_sample_buffer()) {
        const double length = sample->duration.is_numeric() ? sample->duration.seconds() : frame;
        end = sample->presentation_time.seconds() + length;
    }
    EXPECT_EQ((*reader)->status(), av::ReaderStatus::completed);
    return end;
}

TEST(AssetEnds, EveryTrackEndsWhereItsLastSampleEnds) {
    TempDir dir;
    struct Source {
        const char* name;
        const char* file;
        const char* video;
        bool audio = false;
        // Large enough that only the end of the file is read at open.
        bool large = false;
        const char* audioCodec = "-c:a mp2";
        int frames = 40;
    } sources[] = {
        {"MPEG-2 in a program stream", "mpeg2.mpg", "-c:v mpeg2video"},
        {"MPEG-2 with B-frames and MP2 audio in a program stream", "mpeg2 audio.mpg", "-c:v mpeg2video -bf 2", true},
        {"the same, larger", "mpeg2 large.mpg", "-c:v mpeg2video -bf 2 -b:v 8M", true, true},
        // Few of its pictures carry a time of their own.
        {"H.264 with B-frames in a program stream", "h264.mpg", "-c:v libx264 -pix_fmt yuv420p"},
        {"the same, larger", "h264 large.mpg", "-c:v libx264 -pix_fmt yuv420p -b:v 6M", false, true},
        {"H.264 and AAC in a transport stream, larger", "h264.ts", "-c:v libx264 -pix_fmt yuv420p -b:v 6M", true, true,
         "-c:a aac"},
        // The header's duration runs from the clock's 0, the pictures from after their delay.
        {"H.264 with B-frames and AAC in FLV", "h264.flv", "-c:v libx264 -pix_fmt yuv420p", true, false, "-c:a aac"},
        {"the same, larger", "h264 large.flv", "-c:v libx264 -pix_fmt yuv420p -b:v 6M", true, true, "-c:a aac"},
        // The header names where the clock ends; the samples from the last cue on say where
        // each track does.
        {"H.264 with B-frames and AAC in Matroska", "h264.mkv", "-c:v libx264 -pix_fmt yuv420p", true, false, "-c:a aac"},
        {"the same, larger", "h264 large.mkv", "-c:v libx264 -pix_fmt yuv420p -b:v 6M", true, true, "-c:a aac"},
        {"VP9 and Opus in WebM", "vp9.webm", "-c:v libvpx-vp9 -deadline realtime", true, false, "-c:a libopus"},
        // FFmpeg hands out stale decode times for some of its pictures.
        {"MPEG-4 part 2 with B-frames in a program stream, larger", "mpeg4.mpg", "-c:v mpeg4 -bf 2 -b:v 6M", true, true},
        // No presentation times: FFmpeg presents the pictures one frame after their decode times.
        {"MPEG-4 part 2 with B-frames and MP2 audio in AVI", "mpeg4.avi", "-c:v mpeg4 -bf 2", true},
        {"MPEG-2 elementary stream", "mpeg2.m2v", "-c:v mpeg2video -bf 2"},
        {"H.264 elementary stream", "h264.h264", "-c:v libx264 -pix_fmt yuv420p"},
        // Its demuxer counts the frames it reads itself.
        {"DV elementary stream", "dv.dv", "-c:v dvvideo -s 720x480 -pix_fmt yuv411p"},
        // Fewer pictures than the decoder's announced delay: none is reordered, and all come out
        // when the decoder is drained.
        {"one H.264 picture in a transport stream", "one.ts", "-c:v libx264 -pix_fmt yuv420p", false, false, "", 1},
        {"two H.264 pictures and AAC in a transport stream", "two.ts", "-c:v libx264 -pix_fmt yuv420p", true, false,
         "-c:a aac", 2},
        {"one H.264 picture in FLV", "one.flv", "-c:v libx264 -pix_fmt yuv420p", false, false, "", 1},
        {"one H.264 picture in AVI", "one.avi", "-c:v libx264 -pix_fmt yuv420p", false, false, "", 1},
        {"two H.264 pictures in AVI", "two.avi", "-c:v libx264 -pix_fmt yuv420p", false, false, "", 2},
        {"three H.264 pictures in AVI", "three.avi", "-c:v libx264 -pix_fmt yuv420p", false, false, "", 3},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const fs::path movie = dir / s.file;
        fqc::testing::TransportStreamSpec spec{.audio_delay = s.audio ? std::optional(0.0) : std::nullopt,
                                               .video_codec = s.video,
                                               .audio_codec = s.audioCodec};
        spec.frames = s.frames;
        if (s.large) {
            spec.width = 640;
            spec.height = 480;
        }
        fqc::testing::write_transport_stream(movie, spec);
        if (s.large) {
            ASSERT_GT(fs::file_size(movie), 512u << 10);
        }
        const auto asset = av::Asset::open(movie);
        ASSERT_FALSE(asset->load_error());
        ASSERT_EQ(asset->tracks().size(), s.audio ? 2u : 1u);
        double longest = 0;
        for (const av::Track& track : asset->tracks()) {
            SCOPED_TRACE(track.media_type == av::MediaType::video ? "video" : "audio");
            const double end = last_sample_end(asset, track);
            ASSERT_GT(end, 0);
            EXPECT_NEAR(track.time_range.start.seconds() + track.time_range.duration.seconds(), end, 1e-6);
            longest = std::max(longest, end);
        }
        EXPECT_NEAR(asset->duration().seconds(), longest, 1e-6);
        EXPECT_TRUE(asset->provides_precise_duration_and_timing());
    }
}

TEST(AssetEnds, DurationsThatAreOnlyEstimatesSaySo) {
    TempDir dir;
    struct Source {
        const char* name;
        const char* file;
        const char* video;
        bool precise;
        // 160 grainy pictures: more than a raw stream is counted at open.
        bool uncounted = false;
    } sources[] = {
        {"H.264 in a QuickTime movie", "h264.mov", "-c:v libx264 -pix_fmt yuv420p", true},
        {"H.264 in Matroska, timed by its header", "h264.mkv", "-c:v libx264 -pix_fmt yuv420p", true},
        {"MPEG-2 elementary stream", "mpeg2.m2v", "-c:v mpeg2video", true},
        {"MPEG-2 elementary stream, too large to count", "mpeg2 large.m2v", "-c:v mpeg2video -qmin 1 -q:v 1", false, true},
        {"H.264 elementary stream, too large to count", "h264 large.h264",
         "-c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p", false, true},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const fs::path movie = dir / s.file;
        fqc::testing::write_transport_stream(
            movie, {.width = 320, .height = 240, .frames = s.uncounted ? 160 : 40, .grain = s.uncounted, .video_codec = s.video});
        if (s.uncounted) {
            ASSERT_GT(fs::file_size(movie), 16u << 20);
        }
        const auto asset = av::Asset::open(movie);
        ASSERT_FALSE(asset->load_error());
        EXPECT_EQ(asset->provides_precise_duration_and_timing(), s.precise);
    }
}

}  // namespace
