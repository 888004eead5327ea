#pragma once

// How host-worker's tests run it: as a user does, through the shell.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/colour.hpp"
#include "testing/fixtures.hpp"

namespace host_worker::testing {

// `host-worker convert` with these arguments (source, output, profile, options), each quoted.
inline fqc::testing::CommandRun hostWorker(const std::vector<std::string>& args) {
    std::string command = "'" HOST_WORKER_PATH "' convert";
    for (const auto& a : args) command += " " + fqc::testing::shell_quoted(a);
    return fqc::testing::run_shell(command);
}

inline fqc::testing::CommandRun convert(const std::filesystem::path& source, const std::filesystem::path& output,
                                        const std::string& profile, const std::string& options = "{}") {
    return hostWorker({source, output, profile, options});
}

// Checks a road's output against a source with a flash and a beep: its pictures as FFmpeg shows
// them (`width` x `height`, packed RGB, each once), which of them is the flash, and how long after
// it the beep starts. The output holds the same pictures, each once, in their places (halved in
// each direction where the road scales by half) and at least `floor` dB from them, the first at 0;
// the same flash, and the beep as far after it within half of a source `frame`.
inline void expectFlashAndBeepKept(const std::filesystem::path& output, const std::vector<std::uint8_t>& pictures,
                                   int width, int height, bool halved, std::size_t flash, double beep, double frame,
                                   double floor = 0) {
    const std::size_t bytes = std::size_t(width) * std::size_t(height) * 3 / (halved ? 4 : 1);
    const auto got = fqc::testing::read_flash_and_beep(output, bytes);
    const auto expected = halved ? fqc::testing::halved(pictures, width, height) : pictures;
    ASSERT_EQ(got.pictures.size(), expected.size()) << "the source's pictures, each once";
    EXPECT_EQ(fqc::testing::misplaced_frame(got.pictures, expected, bytes), std::nullopt);
    const auto worst = fqc::testing::worst_frame(got.pictures, expected, bytes, expected.size() / bytes);
    EXPECT_GE(worst.psnr, floor) << "frame " << worst.index;
    EXPECT_NEAR(got.times.front(), 0, 1e-6);
    EXPECT_EQ(got.flash, flash);
    EXPECT_NEAR(got.beep_after_flash, beep, frame / 2);
}

}  // namespace host_worker::testing
