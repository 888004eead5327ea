// fqc-worker's probe names a movie's rate in lowest terms, as ffprobe does, whatever units the
// container counts in.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fqc-worker/convert_testing.hpp"
#include "testing/fixtures.hpp"
#include "testing/frame_rates.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

TEST(FqcFrameRate, TheProbeNamesTheRateAsFFprobeDoes) {
    TempDir dir;
    for (const auto& movie : fqc::testing::rated_movies) {
        SCOPED_TRACE(movie.name);
        const fs::path source = fqc::testing::write_rated_movie(dir.path(), movie);
        const auto probe = nlohmann::json::parse(fqc::testing::run_command("'" FQC_WORKER_PATH "' probe " + shell_quoted(source)));
        EXPECT_EQ(probe.at("streams").at(0).at("avg_frame_rate"), fqc::testing::ffprobe_rate(source));
    }
}

}  // namespace
