// The asset's timeline against the container's clock: an MPEG-TS clock starts wherever its
// muxer began (FFmpeg's at 1.4 s), and the layer reads it from the container's start, as
// FFmpeg's command line does, keeping each track's offset against the others.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"
#include "platform/av/image_generator.hpp"
#include "testing/colour.hpp"
#include "testing/fixtures.hpp"
#include "testing/quality.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

constexpr double frame = 1001.0 / 30000.0;

std::unique_ptr<av::SampleBuffer> firstSample(const std::shared_ptr<const av::Asset>& asset,
                                              std::shared_ptr<av::ReaderOutput> output) {
    auto reader = av::AssetReader::create(asset);
    if (!reader) return nullptr;
    (*reader)->add_output(output);
    if (!(*reader)->start_reading()) return nullptr;
    return output->copy_next_sample_buffer();
}

// Video that follows its sound by a moment (an audio encoder's priming, a muxer's preload) starts
// at 0 instead, the sound before it on the negative side; a longer delay is the movie's own.
TEST(AssetClock, TracksStartWhereTheContainerClockStartsAndKeepTheirOffsets) {
    TempDir dir;
    struct Case {
        const char* name;
        std::optional<double> audioDelay;
        bool videoAtZero = false;
    } cases[] = {
        {"video only", std::nullopt},
        {"audio half a second after video", 0.5},
        {"video three quarters of a second after audio", -0.75},
        {"video a moment after audio", -0.1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path movie = dir / (std::string(c.name) + ".ts");
        fqc::testing::write_transport_stream(movie, {.audio_delay = c.audioDelay});
        const double videoClock = fqc::testing::stream_start(movie, "v:0");
        const std::optional<double> audioClock = c.audioDelay ? std::optional(fqc::testing::stream_start(movie, "a:0")) : std::nullopt;
        ASSERT_GT(std::min(videoClock, audioClock.value_or(videoClock)), 1.0) << "FFmpeg's muxer starts its clock late";
        const double clock = c.videoAtZero ? videoClock : std::min(videoClock, audioClock.value_or(videoClock));

        const auto asset = av::Asset::open(movie);
        const auto videos = asset->tracks(av::MediaType::video);
        ASSERT_EQ(videos.size(), 1u);
        const av::Track& video = *videos.front();
        EXPECT_NEAR(video.time_range.start.seconds(), videoClock - clock, 1e-6);
        auto picture = firstSample(asset, std::make_shared<av::TrackOutput>(video, av::VideoOutputSettings{}));
        ASSERT_TRUE(picture);
        EXPECT_NEAR(picture->presentation_time.seconds(), videoClock - clock, 1e-6);
        double end = video.time_range.start.seconds() + video.time_range.duration.seconds();
        if (!audioClock) {
            EXPECT_EQ(picture->presentation_time.value, 0) << "exactly zero";
            EXPECT_NEAR(asset->duration().seconds(), 40 * frame, 1e-6);
            continue;
        }
        const auto audios = asset->tracks(av::MediaType::audio);
        ASSERT_EQ(audios.size(), 1u);
        const av::Track& audio = *audios.front();
        EXPECT_NEAR(audio.time_range.start.seconds(), *audioClock - clock, 1e-6);
        end = std::max(end, audio.time_range.start.seconds() + audio.time_range.duration.seconds());
        EXPECT_NEAR(asset->duration().seconds(), end, 1e-6);
        for (const auto& settings : {std::optional<av::AudioOutputSettings>{}, std::optional(av::AudioOutputSettings{})}) {
            SCOPED_TRACE(settings ? "decoded" : "passed through");
            auto sound = firstSample(asset, std::make_shared<av::AudioTrackOutput>(audio, settings));
            ASSERT_TRUE(sound);
            EXPECT_NEAR(sound->presentation_time.seconds(), *audioClock - clock, 1e-4);
        }
    }
}

TEST(AssetClock, StillsAndReadingRangesTakeTimesOnTheAssetTimeline) {
    TempDir dir;
    const fs::path movie = dir / "late clock.ts";
    fqc::testing::write_transport_stream(movie, {});
    const auto asset = av::Asset::open(movie);
    const auto rgb = fqc::testing::ffmpeg_rgb(movie);
    const std::size_t frameBytes = 64 * 48 * 3;
    ASSERT_EQ(rgb.size(), 40 * frameBytes);

    // The frame on screen at 0.55 s is frame 16 (frame 17 starts at 0.567 s); its brightness lies
    // 37 levels from its neighbours' and 80 from frame 0's.
    const auto still = av::ImageGenerator(asset).copy_image(av::Time::from_seconds(0.55, 600));
    ASSERT_TRUE(still) << still.error().description;
    std::vector<std::uint8_t> stillRgb;
    for (std::size_t i = 0; i < still->bgra.size(); i += 4) {
        stillRgb.insert(stillRgb.end(), {still->bgra[i + 2], still->bgra[i + 1], still->bgra[i]});
    }
    const std::vector<std::uint8_t> frame16(rgb.begin() + 16 * long(frameBytes), rgb.begin() + 17 * long(frameBytes));
    // The floor leaves room for two readers' chroma interpolation on so small a picture; a
    // neighbouring frame reads near 9 dB.
    EXPECT_GE(fqc::testing::psnr(stillRgb, frame16, 255.0, 3, 3), 20.0);

    // A reading of the first 1.2 s ends with the frame at 1.168 s.
    auto reader = av::AssetReader::create(asset);
    ASSERT_TRUE(reader);
    (*reader)->set_time_range({av::Time::make(0, 30), av::Time::make(36, 30)});
    auto output = std::make_shared<av::TrackOutput>(*asset->tracks(av::MediaType::video).front(), av::VideoOutputSettings{});
    (*reader)->add_output(output);
    ASSERT_TRUE((*reader)->start_reading());
    double last = -1;
    while (auto sample = output->copy_next_sample_buffer()) last = sample->presentation_time.seconds();
    EXPECT_EQ((*reader)->status(), av::ReaderStatus::completed);
    EXPECT_NEAR(last, 35 * frame, 1e-6);
}

// A composition over the asset runs on past the last picture while the sound lasts, holding that
// picture, but sound that outlasts it by less than half a frame (an audio encoder's last packet,
// filled up to its full length) adds no frame that would only show it again.
TEST(AssetClock, AComposedTimelineEndsWithinHalfAFrameOfTheSound) {
    TempDir dir;
    struct Case {
        double sound;
        int frames;
    } cases[] = {{2.0, 50}, {2.01, 50}, {2.03, 51}, {2.13, 53}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sound) + " s of sound");
        const fs::path movie = dir / ("sound " + std::to_string(c.sound) + ".mov");
        fqc::testing::VideoSpec video;
        video.frames = 50;
        fqc::testing::AudioSpec audio;
        audio.seconds = c.sound;
        fqc::testing::write_clip(movie, {.video = video, .audio = {audio}});
        const auto asset = av::Asset::open(movie);
        ASSERT_NEAR(asset->duration().seconds(), c.sound, 1e-3);
        const av::Track& track = *asset->tracks(av::MediaType::video).at(0);

        auto composition = std::make_shared<av::VideoComposition>();
        composition->render_size = {video.width, video.height};
        composition->frame_duration = av::Time::make(1, 25);
        av::CompositionInstruction instruction;
        instruction.time_range = {av::Time::make(0, 1), asset->duration()};
        instruction.layer_instructions.push_back({track.track_id, {}});
        composition->instructions.push_back(instruction);
        auto reader = av::AssetReader::create(asset);
        ASSERT_TRUE(reader);
        auto output = std::make_shared<av::VideoCompositionOutput>(track, av::VideoOutputSettings{}, composition);
        (*reader)->add_output(output);
        ASSERT_TRUE((*reader)->start_reading());
        int frames = 0;
        while (output->copy_next_sample_buffer()) ++frames;
        EXPECT_EQ((*reader)->status(), av::ReaderStatus::completed);
        EXPECT_EQ(frames, c.frames);
    }
}

}  // namespace
