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
// after its time, as a composition shows it (`rounding` "up"; at a multiple of the source's rate
// "near", since a composition shows a picture that a container's millisecond clock rounded late
// from the frame it belongs to).
struct AtRate {
    long frames = 0;
    std::vector<std::uint8_t> pictures;
};
AtRate ffmpeg_at_rate(const fs::path& movie, const std::string& rate, const std::string& size, const std::string& rounding) {
    AtRate at;
    const std::string input = "ffmpeg -v error -y -i " + shell_quoted(movie) + " -map 0:v -fps_mode passthrough -vf 'setpts=PTS-STARTPTS,fps=" + rate;
    const std::string crc = run_command(input + "' -f framecrc -");
    for (std::size_t line = 0; (line = crc.find("\n0,", line)) != std::string::npos; ++line) ++at.frames;
    const fs::path raw = movie.string() + ".rate";
    run_command(input + ":round=" + rounding + ",scale=" + size +
                ":in_color_matrix=bt601:flags=accurate_rnd+full_chroma_int+full_chroma_inp+area,format=rgb24' -f rawvideo " +
                shell_quoted(raw));
    std::ifstream in(raw, std::ios::binary);
    at.pictures.assign(std::istreambuf_iterator<char>(in), {});
    return at;
}

TEST(HalfFrame, EveryContainerEndsAComposedRateWhereFFmpegDoes) {
    TempDir dir;
    // AAC fills its last packet: at 48 kHz the sound ends 5 ms after the last picture, at 44.1 kHz
    // 20 ms after it (21 ms where a container's milliseconds round it up), half a 25 fps frame.
    for (const int sampleRate : {48000, 44100}) {
        SCOPED_TRACE(sampleRate);
        const fs::path recording = dir / ("obs" + std::to_string(sampleRate) + ".mkv");
        run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=96x64:r=30 -f lavfi -i sine=sample_rate=" +
                    std::to_string(sampleRate) +
                    " -t 2 -vf \"geq=lum='lum(X,Y)*0.5+mod(N*37,128)':cb='cb(X,Y)':cr='cr(X,Y)'\" -c:v libx264 "
                    "-pix_fmt yuv420p -c:a aac " +
                    shell_quoted(recording));
        // QuickTime keeps its own zero: the edit that starts the video 21 ms after the sound stays, and
        // the last picture ends more than half a frame after 2 s.
        for (const char* container : {"mkv", "ts", "m2ts", "nut", "flv"}) {
            SCOPED_TRACE(container);
            const fs::path source = recording.parent_path() / (recording.stem().string() + "." + container);
            if (source != recording) run_command("ffmpeg -v error -y -i " + shell_quoted(recording) + " -c copy " + shell_quoted(source));
            struct Road {
                const char* profile;
                const char* options;
                const char* rate;
                const char* rounding;
                long frames;
                const char* size;
                // dB against FFmpeg's pictures, about 2 dB under what each road gives them; a
                // neighbouring frame reads near 8 dB.
                double floor;
            } roads[] = {
                {"hap", R"({"fps":"25"})", "25", "up", 50, "96:64", 20},
                {"h264", R"({"fps":"25","width":48,"height":32})", "25", "up", 50, "48:32", 16},
                {"h264", R"({"width":48,"height":32})", "30", "near", 60, "48:32", 16},
                {"prores-hq", R"({"fps":"60"})", "60", "near", 120, "96:64", 20},
            };
            int index = 0;
            for (const Road& road : roads) {
                SCOPED_TRACE(std::string(road.profile) + " " + road.options);
                const auto truth = ffmpeg_at_rate(source, road.rate, road.size, road.rounding);
                const std::size_t frameBytes = road.size == std::string("96:64") ? 96 * 64 * 3 : 48 * 32 * 3;
                ASSERT_EQ(truth.frames, road.frames);
                ASSERT_GE(truth.pictures.size(), std::size_t(road.frames) * frameBytes);
                const fs::path output = dir / (source.filename().string() + std::to_string(index++) + ".mov");
                const auto run = host_worker::testing::hostWorker({source, output, road.profile, road.options});
                ASSERT_EQ(run.status, 0) << run.out;
                EXPECT_EQ(fqc::testing::stream_timing(output).frames, truth.frames);
                const auto rgb = fqc::testing::ffmpeg_pictures(output);
                ASSERT_EQ(rgb.size(), std::size_t(road.frames) * frameBytes);
                const auto worst = fqc::testing::worst_frame(rgb, truth.pictures, frameBytes, std::size_t(road.frames));
                EXPECT_GE(worst.psnr, road.floor) << "frame " << worst.index;
            }
        }
    }
}

}  // namespace
