// host-worker reads a movie's rate as the stream's own: the probe names it in lowest terms, as
// ffprobe does, whatever units the container counts in; an index entry before the first picture
// (FLV's decoder configuration, at its clock's 0 while the video starts 23 ms later) is no frame.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host-worker/convert_testing.hpp"
#include "testing/colour.hpp"
#include "testing/fixtures.hpp"
#include "testing/frame_rates.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;

TEST(FrameRate, TheProbeNamesTheRateAsFFprobeDoes) {
    TempDir dir;
    for (const auto& reading : fqc::testing::rate_readings(HOST_WORKER_PATH, dir.path())) {
        EXPECT_EQ(reading.probed, reading.ffprobe) << reading.name;
    }
}

// Every road keeps the stream's rate: each picture once at 25 fps, FFmpeg's pictures, with the
// flash and the beep made at the same instant together.
TEST(FrameRate, FlvWithoutBFramesConvertsAtItsOwnRate) {
    TempDir dir;
    const fqc::testing::FlashAndBeepSource s{"FLV without B-frames", "zl.flv", "-c:v libx264 -pix_fmt yuv420p -bf 0 -c:a aac",
                                            "25", 44100};
    const fs::path source = dir / s.file;
    fqc::testing::write_flash_and_beep(source, s);
    const std::size_t frameBytes = 96 * 64 * 3;
    const auto truth = fqc::testing::read_flash_and_beep(source, frameBytes);
    ASSERT_EQ(truth.pictures.size(), 75 * frameBytes);
    struct Road {
        const char* profile;
        const char* options;
        bool sized;
    } roads[] = {
        {"hap", "{}", false},
        {"prores-hq", "{}", false},
        {"prores-proxy", R"({"width":48,"height":32})", true},
        {"h264", R"({"width":48,"height":32})", true},
    };
    int index = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(std::string(road.profile) + " " + road.options);
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        const auto run = host_worker::testing::hostWorker({source, output, road.profile, road.options});
        ASSERT_EQ(run.status, 0) << run.out;
        const auto timing = fqc::testing::stream_timing(output);
        EXPECT_EQ(timing.frames, 75);
        EXPECT_NEAR(timing.rate, 25, 1e-6);
        host_worker::testing::expectFlashAndBeepKept(output, truth.pictures, 96, 64, road.sized, truth.flash,
                                                     truth.beep_after_flash, truth.frame);
    }
}

}  // namespace
