#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "framequill_codec/parallel_runs.hpp"

namespace fqc {
namespace {

using Span = std::pair<std::size_t, std::size_t>;

TEST(ParallelRuns, CoversEveryItemOnceInRunOrder) {
    const struct {
        std::size_t count, run_size;
        std::vector<Span> expected;
    } cases[] = {
        {0, 4, {}},
        {3, 4, {{0, 3}}},
        {8, 4, {{0, 4}, {4, 4}}},
        {10, 4, {{0, 4}, {4, 4}, {8, 2}}},
    };
    for (const auto& c : cases) {
        auto runs = parallel_runs(c.count, c.run_size,
                                  [](std::size_t first, std::size_t size) -> Result<Span> { return Span{first, size}; });
        ASSERT_TRUE(runs) << c.count;
        EXPECT_EQ(*runs, c.expected) << c.count;
    }
}

TEST(ParallelRuns, AFailingRunFailsTheWholeWithItsError) {
    auto runs = parallel_runs(4096, 16, [](std::size_t first, std::size_t) -> Result<int> {
        if (first == 16 * 200) return fail("run 200 failed");
        return 1;
    });
    ASSERT_FALSE(runs);
    EXPECT_EQ(runs.error().message, "run 200 failed");
}

}  // namespace
}  // namespace fqc
