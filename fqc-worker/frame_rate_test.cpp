// fqc-worker's probe names a movie's rate in lowest terms, as ffprobe does, whatever units the
// container counts in.

#include <gtest/gtest.h>

#include <string>

#include "testing/fixtures.hpp"
#include "testing/frame_rates.hpp"

namespace {

using fqc::testing::TempDir;

TEST(FqcFrameRate, TheProbeNamesTheRateAsFFprobeDoes) {
    TempDir dir;
    for (const auto& reading : fqc::testing::rate_readings(FQC_WORKER_PATH, dir.path())) {
        EXPECT_EQ(reading.probed, reading.ffprobe) << reading.name;
    }
}

}  // namespace
