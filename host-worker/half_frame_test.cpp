// A composition at another rate ends as FFmpeg's frame-rate filter does, whatever container holds
// the streams: the same Matroska recording copied into other containers gives the same frames.
// Sound that outlasts the last picture by less than half a frame, and what is left of a picture
// whose time the container rounded, add no frame.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host-worker/convert_testing.hpp"
#include "testing/colour.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::run_command;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

// A movie's pictures through FFmpeg's frame-rate filter, its video started at 0 as every road
// starts it: how many frames the filter makes (rounding times to the nearest frame, as it does
// by default), and the pictures, packed 8-bit RGB at `size`, each shown from the first frame at or
// after its time, as a composition shows it.
struct AtRate {
    long frames = 0;
    std::vector<std::uint8_t> pictures;
};
AtRate ffmpeg_at_rate(const fs::path& movie, const std::string& rate, const std::string& size) {
    AtRate at;
    const std::string input = "ffmpeg -v error -y -i " + shell_quoted(movie) + " -map 0:v -fps_mode passthrough -vf 'setpts=PTS-STARTPTS,fps=" + rate;
    const std::string crc = run_command(input + "' -f framecrc -");
    for (std::size_t line = 0; (line = crc.find("\n0,", line)) != std::string::npos; ++line) ++at.frames;
    const fs::path raw = movie.string() + ".rate";
    run_command(input + ":round=up,scale=" + size +
                ":in_color_matrix=bt601:flags=accurate_rnd+full_chroma_int+full_chroma_inp+area,format=rgb24' -f rawvideo " +
                shell_quoted(raw));
    std::ifstream in(raw, std::ios::binary);
    at.pictures.assign(std::istreambuf_iterator<char>(in), {});
    return at;
}

TEST(HalfFrame, EveryContainerEndsAComposedRateWhereFFmpegDoes) {
    TempDir dir;
    const fs::path recording = dir / "obs.mkv";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=96x64:r=30 -f lavfi -i sine=sample_rate=48000 -t 2 "
                "-vf \"geq=lum='lum(X,Y)*0.5+mod(N*37,128)':cb='cb(X,Y)':cr='cr(X,Y)'\" -c:v libx264 -pix_fmt yuv420p "
                "-c:a aac " + shell_quoted(recording));
    // QuickTime keeps its own zero: the edit that starts the video 21 ms after the sound stays, and
    // the last picture ends more than half a frame after 2 s.
    for (const char* container : {"mkv", "ts", "m2ts", "nut", "flv"}) {
        SCOPED_TRACE(container);
        const fs::path source = dir / (std::string("obs.") + container);
        if (source != recording) run_command("ffmpeg -v error -y -i " + shell_quoted(recording) + " -c copy " + shell_quoted(source));
        struct Road {
            const char* profile;
            const char* options;
            const char* size;
            // dB against FFmpeg's pictures, about 2 dB under what each road gives them; a
            // neighbouring frame reads near 8 dB.
            double floor;
        } roads[] = {
            {"hap", R"({"fps":"25"})", "96:64", 20},
            {"h264", R"({"fps":"25","width":48,"height":32})", "48:32", 16},
        };
        int index = 0;
        for (const Road& road : roads) {
            SCOPED_TRACE(road.profile);
            const auto truth = ffmpeg_at_rate(source, "25", road.size);
            const std::size_t frameBytes = road.size == std::string("96:64") ? 96 * 64 * 3 : 48 * 32 * 3;
            ASSERT_EQ(truth.frames, 50);
            ASSERT_GE(truth.pictures.size(), 50 * frameBytes);
            const fs::path output = dir / (std::string(container) + std::to_string(index++) + ".mov");
            const auto run = host_worker::testing::hostWorker({source, output, road.profile, road.options});
            ASSERT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(fqc::testing::stream_timing(output).frames, truth.frames);
            const auto rgb = fqc::testing::ffmpeg_pictures(output);
            ASSERT_EQ(rgb.size(), 50 * frameBytes);
            const auto worst = fqc::testing::worst_frame(rgb, truth.pictures, frameBytes, 50);
            EXPECT_GE(worst.psnr, road.floor) << "frame " << worst.index;
        }
    }
}

}  // namespace
