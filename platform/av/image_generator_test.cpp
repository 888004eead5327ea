/*
 * Tests ImageGenerator against short clips written by the test fixtures: which frame a time picks,
 * turning by the track's matrix, fitting within maximum_size, pixel aspect, and failure without
 * video. Each case compares pixel values with the fixture's pattern or solid colour, reading
 * stills through at, which indexes packed BGRA rows.
 */
#include "platform/av/image_generator.hpp"

#include <array>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"

namespace {

using fqc::testing::ClipSpec;
using fqc::testing::TempDir;

// BGRA of one pixel of a still.
std::array<std::uint8_t, 4> at(const av::Image& image, int x, int y) {
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &image.bgra[(static_cast<std::size_t>(y) * image.width + x) * 4], 4);
    return out;
}

// The cases expect frame k to start at k tenths of a second, so 0.25 s falls on frame 2, and 9 s,
// past the six frames, on the last.
TEST(ImageGenerator, TakesTheFrameShownAtTheTime) {
    TempDir dir;
    ClipSpec spec;
    spec.video->width = 16;
    spec.video->height = 8;
    spec.video->timescale = 10;
    spec.video->frames = 6;
    fqc::testing::write_clip(dir / "ten.mov", spec);
    av::ImageGenerator generator(av::Asset::open(dir / "ten.mov"));
    struct Case {
        double seconds;
        int frame;
    };
    // The frame on screen at a time is the last one that started; past the end, the last.
    for (const Case& c : {Case{0, 0}, Case{0.25, 2}, Case{0.3, 3}, Case{9, 5}}) {
        SCOPED_TRACE(c.seconds);
        const auto still = generator.copy_image(av::Time::from_seconds(c.seconds, 600));
        ASSERT_TRUE(still) << still.error().description;
        const auto expected = fqc::testing::pattern_rgba8(*spec.video, c.frame);
        const auto pixel = at(*still, 7, 5);
        // The pattern is RGBA in 16-wide rows while the still is BGRA, so red and blue trade
        // index.
        const std::uint8_t* want = &expected[(5 * 16 + 7) * 4];
        EXPECT_EQ(pixel[2], want[0]);
        EXPECT_EQ(pixel[1], want[1]);
        EXPECT_EQ(pixel[0], want[2]);
    }
}

TEST(ImageGenerator, TurnsAsTheTrackSaysAndFitsTheMaximumSize) {
    TempDir dir;
    ClipSpec spec;
    spec.video->width = 32;
    spec.video->height = 16;
    spec.video->rotation = 90;
    spec.video->frames = 1;
    fqc::testing::write_clip(dir / "turned.mov", spec);
    const auto asset = av::Asset::open(dir / "turned.mov");

    av::ImageGenerator plain(asset);
    const auto stored = plain.copy_image(av::Time::from_seconds(0, 600));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 32);

    av::ImageGenerator upright(asset);
    upright.applies_preferred_track_transform = true;
    const auto turned = upright.copy_image(av::Time::from_seconds(0, 600));
    ASSERT_TRUE(turned);
    ASSERT_EQ(turned->width, 16);
    ASSERT_EQ(turned->height, 32);
    // Every stored pixel lands somewhere in the turned still: the same pixels, other places.
    std::multiset<std::array<std::uint8_t, 4>> a, b;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) a.insert(at(*stored, x, y));
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 16; ++x) b.insert(at(*turned, x, y));
    EXPECT_EQ(a, b);

    // The turned still is 16 by 32; 8 / 16 gives a factor of 0.5 and 270 / 32 does not bind, so
    // the result is 8 by 16.
    upright.maximum_size = {8, 270};
    const auto small = upright.copy_image(av::Time::from_seconds(0, 600));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 8);
    EXPECT_EQ(small->height, 16);
}

TEST(ImageGenerator, ShowsThePixelAspectWithinTheMaximumSize) {
    TempDir dir;
    struct Case {
        const char* name;
        int width, height, sarNum, sarDen;
        double rotation;
        av::Dimensions limit, expected;
    };
    // Expected sizes follow the pixel aspect: 720 × 32/27 is 853.3, rounded to 853, and fitted
    // within 480 by 270 both factors are 0.5625. At 8/9 the width is 640, and 270 / 480 binds,
    // giving 360 by 270. 144 × 4/3 is 192 wide, and the turn makes it 108 by 192. The 5:1 case
    // expects the stored width to stay.
    const Case cases[] = {
        {"dv 16:9, as shown", 720, 480, 32, 27, 0, {}, {853, 480}},
        {"dv 16:9, fitted", 720, 480, 32, 27, 0, {480, 270}, {480, 270}},
        {"dv 4:3, fitted", 720, 480, 8, 9, 0, {480, 270}, {360, 270}},
        {"dvd 16:9, fitted", 720, 576, 64, 45, 0, {480, 270}, {480, 270}},
        {"4:3 pixels turned upright", 144, 108, 4, 3, 90, {}, {108, 192}},
        {"4:3 pixels turned upright, fitted", 480, 360, 4, 3, 90, {480, 270}, {152, 270}},
        {"a damaged 5:1 is square", 64, 32, 5, 1, 0, {}, {64, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipSpec spec;
        spec.video->width = c.width;
        spec.video->height = c.height;
        spec.video->sar_num = c.sarNum;
        spec.video->sar_den = c.sarDen;
        spec.video->rotation = c.rotation;
        spec.video->frames = 1;
        spec.video->solid = {{40, 200, 90, 255}};
        // Each case overwrites the same file and opens a fresh asset.
        const auto path = dir / "shaped.mov";
        fqc::testing::write_clip(path, spec);
        av::ImageGenerator generator(av::Asset::open(path));
        generator.applies_preferred_track_transform = true;
        generator.maximum_size = c.limit;
        const auto still = generator.copy_image(av::Time::from_seconds(0, 600));
        ASSERT_TRUE(still) << still.error().description;
        EXPECT_EQ(still->width, c.expected.width);
        EXPECT_EQ(still->height, c.expected.height);
        ASSERT_EQ(still->bgra.size(), std::size_t(still->width) * still->height * 4);
        const auto pixel = at(*still, still->width - 1, still->height / 2);  // resampled to the edge
        // BGRA order is checked here: blue 90, green 200, red 40, each within 2 for rounding in
        // conversion and resampling.
        EXPECT_NEAR(pixel[0], 90, 2);
        EXPECT_NEAR(pixel[1], 200, 2);
        EXPECT_NEAR(pixel[2], 40, 2);
    }
}

// An audio-only clip and a file that does not exist are both expected to fail.
TEST(ImageGenerator, NoVideoIsAnError) {
    TempDir dir;
    ClipSpec audioOnly;
    audioOnly.video.reset();
    audioOnly.audio.push_back({});
    fqc::testing::write_clip(dir / "audio.mov", audioOnly);
    EXPECT_FALSE(av::ImageGenerator(av::Asset::open(dir / "audio.mov")).copy_image(av::Time::from_seconds(0, 600)));
    EXPECT_FALSE(av::ImageGenerator(av::Asset::open(dir / "absent.mov")).copy_image(av::Time::from_seconds(0, 600)));
}

}  // namespace
