#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/asset_writer_state.hpp"
#include "testing/fixtures.hpp"

namespace {

constexpr std::int64_t unset = AV_NOPTS_VALUE;
// What a heap filled with 0x01 bytes makes of a decode time libx265 never set.
constexpr std::int64_t stray = 0x0101010101010101;

struct Packet {
    std::int64_t encoder_dts;
    std::int64_t pts;
};

struct Case {
    const char* what;
    int delay;
    std::int64_t step;
    std::vector<std::int64_t> presented;
    std::vector<Packet> packets;
    // The decode times handed on; empty when the stream cannot be put in order.
    std::vector<std::int64_t> expected;
};

// Hand-made packet sequences in decode order, as libx264, libx265 and prores_ks return them.
TEST(DecodeTimes, EncoderValuesStandWhereTheOrderExplainsThem) {
    const Case cases[] = {
        {"libx265, 2 frames, decode times left to the heap", 2, 512, {0, 512},
         {{-stray, 0}, {512 - stray, 512}}, {-1024, -512}},
        {"libx265, 1 frame, a stray above the presentation time", 2, 2400, {0}, {{stray, 0}}, {-4800}},
        {"a stream shorter than the delay: even a likely value was made up", 2, 1001, {0, 1001},
         {{0, 0}, {1001, 1001}}, {-2002, -1001}},
        {"decode times not given at all", 2, 512, {0, 512}, {{unset, 0}, {unset, 512}}, {-1024, -512}},
        {"libx265's own at a varying rate are kept", 2, 10, {0, 10, 30, 31, 32},
         {{-30, 0}, {-20, 30}, {0, 10}, {10, 32}, {30, 31}}, {-30, -20, 0, 10, 30}},
        {"one stray in a long stream is derived, the rest kept", 2, 1, {0, 1, 2, 3, 4, 5},
         {{-2, 0}, {-1, 3}, {-stray, 1}, {1, 2}, {2, 5}, {3, 4}}, {-2, -1, 0, 1, 2, 3}},
        {"not after the previous decode time", 2, 1, {0, 1, 2, 3, 4},
         {{-2, 0}, {0, 3}, {0, 1}, {1, 2}, {2, 4}}, {-2, 0, 1, 2, 3}},
        {"earlier than the reorder delay allows", 1, 1, {0, 1, 2}, {{-1, 0}, {-5, 2}, {0, 1}}, {-1, 0, 1}},
        {"an intra-only encoder", 0, 512, {0, 512, 1024}, {{0, 0}, {stray, 512}, {unset, 1024}}, {0, 512, 1024}},
        {"reordered further than declared", 0, 1, {0, 1, 2}, {{0, 0}, {unset, 2}, {unset, 1}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        av::detail::DecodeTimes times(c.delay);
        for (const std::int64_t pts : c.presented) times.presented(pts);
        std::vector<std::int64_t> handed;
        bool refused = false;
        for (const Packet& p : c.packets) {
            const auto dts = times.next(p.encoder_dts, p.pts, c.step);
            if (!dts) {
                refused = true;
                break;
            }
            handed.push_back(*dts);
        }
        if (c.expected.empty()) {
            EXPECT_TRUE(refused);
        } else {
            EXPECT_FALSE(refused);
            EXPECT_EQ(handed, c.expected);
        }
    }
}

TEST(DecodeTimes, MorePacketsThanPicturesOrTimesOutOfRangeAreRefused) {
    av::detail::DecodeTimes one(0);
    one.presented(0);
    ASSERT_TRUE(one.next(0, 0, 1).has_value());
    EXPECT_FALSE(one.next(1, 1, 1).has_value());

    av::detail::DecodeTimes untimed(2);
    untimed.presented(0);
    EXPECT_FALSE(untimed.next(0, unset, 1).has_value());

    av::detail::DecodeTimes huge(2);
    huge.presented(INT64_MIN + 1);
    EXPECT_FALSE(huge.next(unset, INT64_MIN + 1, 1).has_value());
    av::detail::DecodeTimes long_step(2);
    long_step.presented(0);
    EXPECT_FALSE(long_step.next(unset, 0, INT64_MAX / 2 + 1).has_value());
}

// The QuickTime muxer knows a sample entry for Opus and FLAC from MP4, yet stores them in no
// QuickTime movie: the writer takes a passthrough input only where the movie can hold it.
TEST(AssetWriter, PassthroughAudioIsTakenWhereTheMovieHoldsIt) {
    fqc::testing::TempDir dir;
    const struct {
        const char* codec;
        bool taken;
    } cases[] = {{"aac", true}, {"mp2", true}, {"pcm_s24le", true}, {"libopus", false}, {"flac", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const auto source = dir / (std::string(c.codec) + ".mkv");
        fqc::testing::run_command("ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -t 0.2 -c:a " + std::string(c.codec) +
                                  " " + fqc::testing::shell_quoted(source));
        const auto asset = av::Asset::open(source);
        const auto audio = asset->tracks(av::MediaType::audio);
        ASSERT_EQ(audio.size(), 1u);
        auto input = av::AssetWriterInput::audio(std::nullopt, audio[0]->format_descriptions.at(0));
        const auto output = dir / (std::string(c.codec) + ".mov");
        auto writer = av::AssetWriter::create(output, av::WriterFileType::quicktime_movie);
        ASSERT_TRUE(writer);
        EXPECT_EQ((*writer)->can_add_input(*input), c.taken);
        if (!c.taken) continue;
        // What the writer takes, the muxer stores.
        (*writer)->add_input(input);
        ASSERT_TRUE((*writer)->start_writing()) << (*writer)->error()->description;
        (*writer)->cancel_writing();
    }
}

// The pixel shape reaches the encoder, and from it the movie's `pasp` and the H.264 and HEVC
// VUI, as a ratio those headers hold; a shape that is no positive ratio is square.
TEST(AssetWriter, PixelAspectReachesTheEncoder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::optional<av::PixelAspectRatio> shape;
        int num, den;
    } cases[] = {
        {std::nullopt, 1, 1},
        {av::PixelAspectRatio{8, 9}, 8, 9},
        {av::PixelAspectRatio{64, 45}, 64, 45},
        {av::PixelAspectRatio{40, 30}, 4, 3},
        {av::PixelAspectRatio{1.5, 1}, 3, 2},
        {av::PixelAspectRatio{0, 1}, 1, 1},
        {av::PixelAspectRatio{1, 0}, 1, 1},
        {av::PixelAspectRatio{-4, 3}, 1, 1},
        {av::PixelAspectRatio{nan, 1}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.num * 1000 + c.den);
        av::VideoSettings settings;
        settings.codec = av::video_codec::h264;
        settings.width = 64;
        settings.height = 32;
        settings.pixel_aspect_ratio = c.shape;
        const auto encoder = av::detail::open_video_encoder(settings, false, AVRational{1, 600}, true, AVRational{25, 1});
        ASSERT_TRUE(encoder) << encoder.error().description;
        EXPECT_EQ((*encoder)->sample_aspect_ratio.num, c.num);
        EXPECT_EQ((*encoder)->sample_aspect_ratio.den, c.den);
    }
}

}  // namespace
