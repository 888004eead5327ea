// How the readers time a stream's samples from the container's stamps: a stamp its neighbours
// and the stream's step cannot explain does not move the stream, a clock that moved back or (where
// clocks jump) far on continues the stream from where it was, and a pause stays a pause.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/av/ffmpeg_support.hpp"

namespace {

using av::detail::ClockRule;
using av::detail::Stamps;

constexpr std::int64_t none = AV_NOPTS_VALUE;

// Times a sequence as the readers do: an out-of-line sample is placed once the next one's own time
// is known. One frame is 10 ticks.
std::vector<std::int64_t> stamped(const std::vector<std::int64_t>& own, ClockRule rule) {
    Stamps stamps;
    stamps.reset(0, 10, rule);
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < own.size(); ++i) {
        const std::int64_t following = stamps.out_of_line(own[i], none) && i + 1 < own.size() ? own[i + 1] : none;
        out.push_back(stamps.next(own[i], none, 0, following));
    }
    return out;
}

TEST(Stamps, AStampItsNeighboursCannotExplainDoesNotMoveTheStream) {
    const ClockRule held{.held = true, .back_limit = 25};
    const ClockRule jumps{.held = true, .back_limit = 25, .jump_limit = 100};
    const ClockRule quicktime{};
    struct Case {
        const char* name;
        ClockRule rule;
        std::vector<std::int64_t> own, expected;
    } cases[] = {
        {"steady", held, {0, 10, 20, 30}, {0, 10, 20, 30}},
        {"one stamp ten hours on", held, {0, 10, 20, 5000, 40, 50}, {0, 10, 20, 30, 40, 50}},
        {"one stamp ten hours back", held, {0, 10, 20, -5000, 40, 50}, {0, 10, 20, 30, 40, 50}},
        {"the clock going back for good", held, {0, 10, 20, -100, -90, -80}, {0, 10, 20, 30, 40, 50}},
        {"a clock that jumps, moving on for good", jumps, {0, 10, 20, 5000, 5010}, {0, 10, 20, 30, 40}},
        {"and moving on for good as the last sample", jumps, {0, 10, 20, 5000}, {0, 10, 20, 30}},
        {"a clock that never jumps pauses", held, {0, 10, 20, 5000, 5010}, {0, 10, 20, 5000, 5010}},
        {"so does one that jumps, for less than its limit", jumps, {0, 10, 20, 80, 90}, {0, 10, 20, 80, 90}},
        {"a step back within the back limit stands", held, {0, 10, 20, 5, 30}, {0, 10, 20, 5, 30}},
        {"a step back past it moves the stream on", held, {0, 10, 20, -6, 4}, {0, 10, 20, 30, 40}},
        {"QuickTime's times stand", quicktime, {0, 10, 20, 5000, 40, -100}, {0, 10, 20, 5000, 40, -100}},
        {"samples without a time follow the one before", held, {0, none, none, 30, 40}, {0, 10, 20, 30, 40}},
        {"a stray after the clock moved", held, {0, 10, -100, -90, 5000, -70}, {0, 10, 20, 30, 40, 50}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stamped(c.own, c.rule), c.expected) << c.name;
    }
}

}  // namespace
