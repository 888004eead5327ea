// Where the end of a file leaves a hole among a stream's last pictures: the pictures after it
// would follow it, a stream's own pause or a stray time is no such hole.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/av/cut_ends.hpp"

namespace {

using av::detail::cut_hole;

constexpr std::int64_t none = AV_NOPTS_VALUE;

TEST(CutHole, OnlyPicturesAfterAHoleTheCutLeftAreLost) {
    // Times in decoding order, a frame lasting 10; x264's runs of three B-pictures (a reference
    // B-picture first) behind each P-picture, its decoder holding back two.
    struct Case {
        const char* name;
        std::vector<std::int64_t> times;
        std::int64_t reorder, step;
        std::int64_t first_after, kept_end;
    } cases[] = {
        {"cut right after a P-picture: its three B-pictures are lost",
         {0, 40, 20, 10, 30, 80}, 2, 10, 80, 50},
        {"cut right after a reference B-picture", {0, 40, 20, 10, 30, 80, 60}, 2, 10, 60, 50},
        {"cut right after the B-picture before the last", {0, 40, 20, 10, 30, 80, 60, 50}, 2, 10, 80, 70},
        {"cut after a whole run", {0, 40, 20, 10, 30, 80, 60, 50, 70}, 2, 10, none, none},
        {"two pictures, the B-picture between them lost: the stream's rate tells", {0, 20}, 2, 10, 20, 10},
        {"two pictures of a stream without a rate", {0, 20}, 2, 0, none, none},
        {"no reordering", {0, 10, 20, 40}, 0, 10, none, none},
        {"a stray time a second away", {0, 40, 20, 10, 30, 80, 60, 50, 1070}, 2, 10, none, none},
        {"a variable rate", {0, 40, 20, 10, 30, 85, 60, 50}, 2, 10, none, none},
        {"an unstamped picture", {0, 40, none, 10, 30, 80}, 2, 10, none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hole = cut_hole(c.times, c.reorder, c.step);
        EXPECT_EQ(hole.first_after, c.first_after);
        EXPECT_EQ(hole.kept_end, c.kept_end);
    }
}

TEST(CutHole, RecentTimesJudgeTheLatestInDecodingOrder) {
    av::detail::RecentTimes recent;
    // Far more than it keeps, whole runs, then a P-picture whose B-pictures are lost.
    std::int64_t base = 0;
    for (int run = 0; run < 20; ++run, base += 40) {
        for (const std::int64_t t : {40, 20, 10, 30}) recent.push(base + t);
    }
    EXPECT_EQ(recent.hole(2, 10).first_after, none);
    recent.push(base + 40);
    const auto hole = recent.hole(2, 10);
    EXPECT_EQ(hole.first_after, base + 40);
    EXPECT_EQ(hole.kept_end, base + 10);
}

}  // namespace
