// Containers that leave samples unstamped (a program stream stamps a packet only now and then,
// AVI no reordered picture): every sample still leaves the reader with its time on the asset's
// timeline, the pictures one frame apart from where FFmpeg presents the first, or, in AVI, which
// counts frames, from its first sample's place (FFmpeg presents it a frame late).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

constexpr double frame = 1001.0 / 30000.0;

std::vector<av::Time> times(const std::shared_ptr<const av::Asset>& asset, std::shared_ptr<av::ReaderOutput> output) {
    std::vector<av::Time> seen;
    auto reader = av::AssetReader::create(asset);
    if (!reader) return seen;
    (*reader)->add_output(output);
    if (!(*reader)->start_reading()) return seen;
    while (auto sample = output->copy_next_sample_buffer()) seen.push_back(sample->presentation_time);
    EXPECT_EQ((*reader)->status(), av::ReaderStatus::completed);
    return seen;
}

TEST(AssetStamps, EverySampleLeavesTheReaderWithItsTime) {
    TempDir dir;
    struct Source {
        const char* name;
        const char* file;
        const char* video;
        bool counts_frames = false;
    } sources[] = {
        {"H.264 with B-frames in a program stream", "h264.mpg", "-c:v libx264 -pix_fmt yuv420p"},
        {"MPEG-2 with B-frames in a program stream", "mpeg2.mpg", "-c:v mpeg2video -bf 2"},
        {"MPEG-4 part 2 with B-frames in AVI", "mpeg4.avi", "-c:v mpeg4 -bf 2", true},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const fs::path movie = dir / s.file;
        fqc::testing::write_transport_stream(movie, {.audio_delay = 0.25, .video_codec = s.video, .audio_codec = "-c:a mp2"});
        const auto asset = av::Asset::open(movie);
        ASSERT_FALSE(asset->load_error());

        const auto pictures = times(asset, std::make_shared<av::TrackOutput>(*asset->tracks(av::MediaType::video)[0],
                                                                             av::VideoOutputSettings{}));
        ASSERT_EQ(pictures.size(), 40u);
        const double first = s.counts_frames ? 0 : fqc::testing::first_picture_time(movie);
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            ASSERT_TRUE(pictures[i].is_numeric()) << "picture " << i;
            EXPECT_NEAR(pictures[i].seconds(), first + double(i) * frame, 1e-4) << "picture " << i;
        }

        const av::Track& track = *asset->tracks(av::MediaType::audio)[0];
        const auto container = fqc::testing::ffprobe_fields(fqc::testing::run_command(
            "ffprobe -v error -show_entries format=start_time -of default=nw=1 " + fqc::testing::shell_quoted(movie)));
        const double audio = fqc::testing::stream_start(movie, "a:0") - std::stod(container.at("start_time"));
        for (const auto& settings : {std::optional<av::AudioOutputSettings>{},
                                     std::optional(av::AudioOutputSettings{48000, 2})}) {
            SCOPED_TRACE(settings ? "decoded" : "passed through");
            const auto sound = times(asset, std::make_shared<av::AudioTrackOutput>(track, settings));
            ASSERT_FALSE(sound.empty());
            EXPECT_NEAR(sound.front().seconds(), audio, 1e-3);
            for (std::size_t i = 1; i < sound.size(); ++i) {
                ASSERT_TRUE(sound[i].is_numeric()) << "sample " << i;
                EXPECT_GT(sound[i].seconds(), sound[i - 1].seconds()) << "sample " << i;
            }
        }
    }
}

// Matroska, FLV and NUT index key frames only: the track's step is still one frame, so a
// conversion at the source's rate keeps every picture instead of one a key-frame interval. AVI
// counts its time in frames (1001/30000 s) rather than in ticks: the step is that frame.
TEST(AssetStamps, TheFrameStepIsAFrameWhereTheIndexListsKeyFramesOnly) {
    TempDir dir;
    for (const char* container : {"mkv", "flv", "nut", "mov", "avi"}) {
        SCOPED_TRACE(container);
        const fs::path movie = dir / (std::string("gop.") + container);
        fqc::testing::write_transport_stream(movie, {.video_codec = "-c:v libx264 -pix_fmt yuv420p -g 12"});
        const auto asset = av::Asset::open(movie);
        ASSERT_FALSE(asset->load_error());
        const av::Time step = asset->tracks(av::MediaType::video).at(0)->min_frame_duration;
        ASSERT_TRUE(step.is_numeric());
        // FLV's millisecond clock rounds the frame to 33 or 34 ms.
        EXPECT_NEAR(step.seconds(), frame, 1.5e-3);
    }
}

}  // namespace
