// host-worker's convert command end to end: the built program converts clips made with the
// ffmpeg tool, and independent decoders (FFmpeg's, the SDK's FQC reader) read the results.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "testing/fixtures.hpp"
#include "fqc.h"
#include "host-worker/conversion.hpp"
#include "platform/mediaext/extension_registry.hpp"
#include "platform/gpu/fq_texture.h"

namespace {

namespace fs = std::filesystem;
using fqc::testing::probe_stream;
using fqc::testing::run_command;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

struct WorkerRun {
    int status = -1;
    std::string out;
};

// Runs the built program; with `stopAfterLines` it sends SIGTERM once that many lines came
// (0 sends it at once).
// `atFirstLine` runs once, when the worker's first line has arrived. The program runs in
// `folder` when one is given.
WorkerRun convert(const std::vector<std::string>& args, int stopAfterLines = -1,
                  const std::function<void()>& atFirstLine = {}, const fs::path& folder = {}) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
        std::vector<std::string> copies = args;
        std::string program = HOST_WORKER_PATH;
        std::vector<char*> argv{program.data()};
        std::string command = "convert";
        argv.push_back(command.data());
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    WorkerRun run;
    if (stopAfterLines == 0) kill(pid, SIGTERM);
    char buffer[4096];
    bool sent = stopAfterLines == 0;
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const bool first = run.out.find('\n') == std::string::npos;
        run.out.append(buffer, std::size_t(n));
        if (first && atFirstLine && run.out.find('\n') != std::string::npos) atFirstLine();
        if (!sent && stopAfterLines > 0 &&
            std::count(run.out.begin(), run.out.end(), '\n') >= stopAfterLines) {
            kill(pid, SIGTERM);
            sent = true;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string lastLine(const std::string& out) {
    if (out.empty()) return {};
    const auto end = out.size() - 1;
    const auto start = out.rfind('\n', end - 1);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

int streamCount(const fs::path& movie, const std::string& type) {
    const std::string text = run_command("ffprobe -v error -select_streams " + type +
                                         " -show_entries stream=index -of csv=p=0 " + shell_quoted(movie));
    return int(std::count(text.begin(), text.end(), '\n'));
}

// Luma PSNR of the output's pictures against the source's, through FFmpeg's decoders. Luma,
// because the 4:2:x profiles lose chroma detail by design.
double psnr(const fs::path& output, const fs::path& source) {
    const std::string text = run_command(
        "ffmpeg -v info -nostats -i " + shell_quoted(output) + " -i " + shell_quoted(source) +
        " -lavfi '[0:v]format=yuv444p[a];[1:v]format=yuv444p[b];[a][b]psnr' -f null - 2>&1 | grep -o 'PSNR y:[0-9.inf]*'");
    const auto colon = text.find(':');
    if (colon == std::string::npos) return 0;
    const std::string value = text.substr(colon + 1);
    return value.starts_with("inf") ? 99 : std::stod(value);
}

// Every frame of a movie through FFmpeg as packed RGBA.
std::vector<std::uint8_t> ffmpegRgba(const fs::path& movie) {
    const fs::path raw = movie.string() + ".rgba";
    run_command("ffmpeg -v error -y -i " + shell_quoted(movie) + " -f rawvideo -pix_fmt rgba " + shell_quoted(raw));
    std::ifstream in(raw, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The first frame of an FQC movie through the SDK's reader, as RGBA 8-bit.
std::vector<std::uint8_t> fqcFirstFrame(const fs::path& movie, FqcInfo* info) {
    FqcDecoder* reader = fqc_reader_open(movie.c_str(), info);
    if (!reader) return {};
    std::vector<std::uint8_t> pixels;
    if (FqTexture* texture = fqc_reader_frame(reader, 0)) {
        pixels.resize(std::size_t(info->width) * info->height * 4);
        if (!fq_texture_get_pixels(texture, FQ_TEXTURE_FORMAT_RGBA8_UNORM, pixels.data(), info->width * 4, pixels.size())) {
            pixels.clear();
        }
    }
    fqc_decoder_close(reader);
    return pixels;
}

// The first frame of a Hap, DXV 3 or NotchLC movie through the SDK's sample decoder, as RGBA
// 8-bit.
std::vector<std::uint8_t> sdkFirstFrame(const fs::path& movie, std::uint32_t code) {
    return fqc::testing::sdk_sample_frames(movie, code, 4, 1);
}

double rgbPsnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A 25 fps clip of FFmpeg's moving test picture with a stereo AAC track, stored losslessly.
fs::path naturalClip(const TempDir& dir, const std::string& name = "source.mov", const std::string& extra = "") {
    const fs::path clip = dir / name;
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=128x96:r=25:d=0.4 -f lavfi -i "
                "sine=f=440:d=0.4:sample_rate=48000 -ac 2 -c:v ffv1 -pix_fmt yuv444p -c:a aac " +
                extra + " " + shell_quoted(clip));
    return clip;
}

TEST(Convert, EveryProfileWritesWhatItPromises) {
    TempDir dir;
    const fs::path source = naturalClip(dir);
    struct Case {
        const char* profile;
        const char* codec;
        const char* tag;
        double floor;  // dB against the source (NotchLC: over RGB); 0 where FFmpeg has no decoder
    };
    const Case cases[] = {
        {"prores-proxy", "prores", "apco", 25}, {"prores-lt", "prores", "apcs", 31}, {"prores-422", "prores", "apcn", 35},
        {"prores-hq", "prores", "apch", 41},    {"prores-4444", "prores", "ap4h", 55}, {"prores-xq", "prores", "ap4x", 55},
        {"h264", "h264", "avc1", 50},           {"hevc", "hevc", "hvc1", 50},          {"hap", "hap", "Hap1", 31},
        {"hap-alpha", "hap", "Hap5", 31},       {"hap-q", "hap", "HapY", 36},          {"hap-q-alpha", "hap", "HapM", 36},
        {"dxv", "dxv", "DXD3", 0},              {"dxv-alpha", "dxv", "DXD3", 0},       {"notchlc", "notchlc", "nclc", 30},
        {"fqc-standard", nullptr, "FQ08", 0},   {"fqc-high", nullptr, "FQ06", 0},      {"fqc-high10", nullptr, "FQH4", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        const fs::path output = dir / (std::string(c.profile) + ".mov");
        const WorkerRun run = convert({source.string(), output.string(), c.profile});
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NE(lastLine(run.out).find(R"("event":"complete")"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(R"("frames":10)"), std::string::npos) << run.out;
        auto video = probe_stream(output, "v:0", "codec_name,codec_tag_string,width,height,r_frame_rate");
        EXPECT_EQ(video["codec_tag_string"], c.tag);
        if (c.codec) {
            EXPECT_EQ(video["codec_name"], c.codec);
        }
        EXPECT_EQ(video["width"], "128");
        EXPECT_EQ(video["height"], "96");
        EXPECT_EQ(video["r_frame_rate"], "25/1");
        auto audio = probe_stream(output, "a:0", "codec_name,channels");
        EXPECT_EQ(audio["codec_name"], "aac");
        EXPECT_EQ(audio["channels"], "2");
        if (std::string(c.tag) == "nclc") {
            // Luma planes in two matrices cannot be held against each other: RGB it is.
            const auto rgb = fqc::testing::ffmpeg_rgb(output, fqc::testing::notchlc_reading);
            const auto reference = fqc::testing::ffmpeg_rgb(source);
            const std::size_t frameBytes = 128 * 96 * 3;
            ASSERT_EQ(rgb.size(), 10 * frameBytes);
            for (std::size_t f = 0; f < 10; ++f) EXPECT_GE(fqc::testing::frame_psnr(rgb, reference, frameBytes, f), c.floor);
        } else if (c.floor > 0) {
            EXPECT_GE(psnr(output, source), c.floor);
        } else if (std::string(c.tag) == "DXD3") {
            // FFmpeg 5.1 cannot read raw DXV 3; the SDK's own decoder reads it.
            const auto frame = sdkFirstFrame(output, 0x44584433);
            ASSERT_EQ(frame.size(), 128u * 96 * 4);
            const auto reference = ffmpegRgba(source);
            EXPECT_GE(rgbPsnr(frame, std::vector<std::uint8_t>(reference.begin(), reference.begin() + long(frame.size()))),
                      28);
        } else {
            FqcInfo info{};
            const auto frame = fqcFirstFrame(output, &info);
            ASSERT_FALSE(frame.empty()) << fqc_last_error();
            EXPECT_EQ(info.frames, 10u);
            const auto reference = ffmpegRgba(source);
            ASSERT_GE(reference.size(), frame.size());
            EXPECT_GE(rgbPsnr(frame, std::vector<std::uint8_t>(reference.begin(), reference.begin() + long(frame.size()))),
                      24);
        }
    }
    for (const auto& name : filesIn(dir.path())) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

// A half-transparent clip (alpha 128 everywhere) with a different picture in each quadrant.
fs::path translucentClip(const TempDir& dir, const std::string& size = "160x90") {
    const fs::path clip = dir / ("translucent-" + size + ".mov");
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size +
                ":r=25:d=0.2,format=rgba,colorchannelmixer=aa=0.502 -c:v png " + shell_quoted(clip));
    return clip;
}

// Alpha of pixel (x, y) of the first frame.
int alphaAt(const std::vector<std::uint8_t>& rgba, int width, int x, int y) {
    return rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4 + 3];
}

TEST(Convert, AlphaStaysWhereTheProfileAndOptionsKeepIt) {
    TempDir dir;
    const fs::path source = translucentClip(dir, "128x96");
    struct Case {
        const char* profile;
        const char* options;
        bool kept;
    };
    const Case cases[] = {
        {"prores-4444", "{}", true},       {"prores-4444", R"({"preserveAlpha":false})", false},
        {"prores-xq", "{}", true},         {"prores-hq", "{}", false},
        {"hap-alpha", "{}", true},         {"hap-alpha", R"({"preserveAlpha":false})", false},
        {"hap", "{}", false},              {"hap-q-alpha", "{}", true},
        {"dxv-alpha", "{}", true},         {"dxv", "{}", false},
        {"notchlc", "{}", false},          {"fqc-standard", "{}", true},
        {"fqc-high", R"({"preserveAlpha":false})", false},
        // Through a composition and the alpha-preserving compositor.
        {"fqc-standard", R"({"width":64,"height":48})", true},
        {"prores-4444", R"({"fps":"50"})", true},
        {"hap-alpha", R"({"width":64,"height":48})", true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.options);
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        const WorkerRun run = convert({source.string(), output.string(), c.profile, c.options});
        ASSERT_EQ(run.status, 0) << run.out;
        std::vector<std::uint8_t> frame;
        int width = 0;
        if (std::string(c.profile).starts_with("fqc-")) {
            FqcInfo info{};
            frame = fqcFirstFrame(output, &info);
            width = int(info.width);
            EXPECT_EQ(info.alpha_depth != 0, c.kept);
        } else {
            width = std::stoi(probe_stream(output, "v:0", "width")["width"]);
            frame = std::string(c.profile).starts_with("dxv") ? sdkFirstFrame(output, 0x44584433) : ffmpegRgba(output);
        }
        ASSERT_GT(width, 0);
        ASSERT_GE(frame.size(), std::size_t(width) * 4 * 8);
        const int height = int(frame.size() / (std::size_t(width) * 4));
        const int alpha = alphaAt(frame, width, width / 2, std::min(height / 2, 8));
        if (c.kept) {
            EXPECT_NEAR(alpha, 128, 6);
        } else {
            EXPECT_EQ(alpha, 255);
        }
    }
}

TEST(Convert, SizeChangeKeepsTheAspectRatioWithBands) {
    TempDir dir;
    const fs::path source = translucentClip(dir);  // 160x90 into 90x90: scale 0.5625, bands of 19.7 rows
    for (const char* profile : {"prores-4444", "prores-422"}) {
        SCOPED_TRACE(profile);
        const fs::path output = dir / (std::string(profile) + ".mov");
        const WorkerRun run = convert({source.string(), output.string(), profile, R"({"width":90,"height":90})"});
        ASSERT_EQ(run.status, 0) << run.out;
        const auto video = probe_stream(output, "v:0", "width,height");
        EXPECT_EQ(video.at("width"), "90");
        EXPECT_EQ(video.at("height"), "90");
        auto frame = ffmpegRgba(output);
        ASSERT_GE(frame.size(), 90u * 90 * 4);
        frame.resize(90 * 90 * 4);
        const bool alpha = std::string(profile) == "prores-4444";
        for (int y : {0, 10, 18, 71, 79, 89}) {
            SCOPED_TRACE(y);
            // Bands: transparent where alpha stays, black otherwise.
            if (alpha) {
                EXPECT_LE(alphaAt(frame, 90, 45, y), 2);
            } else {
                const std::uint8_t* p = &frame[(std::size_t(y) * 90 + 45) * 4];
                EXPECT_LE(p[0] + p[1] + p[2], 12);
                EXPECT_EQ(p[3], 255);
            }
        }
        for (int y : {22, 45, 67}) {
            SCOPED_TRACE(y);
            if (alpha) {
                EXPECT_NEAR(alphaAt(frame, 90, 45, y), 128, 6);
            } else {
                int brightest = 0;
                for (int x = 0; x < 90; ++x) brightest = std::max<int>(brightest, frame[(std::size_t(y) * 90 + std::size_t(x)) * 4 + 1]);
                EXPECT_GT(brightest, 60);
            }
        }
    }
}

TEST(Convert, FrameRateOptionRetimesThroughAComposition) {
    TempDir dir;
    const fs::path source = dir / "ntsc.mov";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=30000/1001:d=1 -c:v ffv1 " + shell_quoted(source));
    const fs::path output = dir / "pal.mov";
    const WorkerRun run = convert({source.string(), output.string(), "h264", R"({"fps":"25"})"});
    ASSERT_EQ(run.status, 0) << run.out;
    const auto video = probe_stream(output, "v:0", "r_frame_rate,nb_frames");
    EXPECT_EQ(video.at("r_frame_rate"), "25/1");
    const int frames = std::stoi(video.at("nb_frames"));
    EXPECT_GE(frames, 25);
    EXPECT_LE(frames, 26);

    // Without the option the NTSC rate is kept exactly.
    const fs::path same = dir / "same.mov";
    ASSERT_EQ(convert({source.string(), same.string(), "prores-proxy"}).status, 0);
    EXPECT_EQ(probe_stream(same, "v:0", "r_frame_rate").at("r_frame_rate"), "30000/1001");
}

TEST(Convert, RotatedSourceIsUprightForSdkProfilesAndKeepsItsTransformForProRes) {
    TempDir dir;
    const fs::path flat = dir / "flat.mov";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x32:r=25:d=0.12 -c:v ffv1 " + shell_quoted(flat));
    const fs::path source = dir / "portrait.mov";
    run_command("ffmpeg -v error -y -i " + shell_quoted(flat) + " -c copy -metadata:s:v:0 rotate=90 " + shell_quoted(source));

    const fs::path prores = dir / "prores.mov";
    ASSERT_EQ(convert({source.string(), prores.string(), "prores-422"}).status, 0);
    const auto kept = probe_stream(prores, "v:0", "width,height:stream_side_data=rotation");
    EXPECT_EQ(kept.at("width"), "64");
    EXPECT_EQ(kept.at("height"), "32");
    EXPECT_EQ(std::abs(std::stoi(kept.at("rotation"))), 90);

    // FFmpeg's own turn of the source, as a player shows it, and the opposite turn.
    auto turned = [&](const char* transpose) {
        const fs::path movie = dir / (std::string(transpose) + ".mov");
        run_command("ffmpeg -v error -y -noautorotate -i " + shell_quoted(flat) + " -vf transpose=" + transpose +
                    " -c:v ffv1 " + shell_quoted(movie));
        return ffmpegRgba(movie);
    };
    const auto upright = turned(probe_stream(source, "v:0", "index:stream_side_data=rotation").at("rotation") == "90" ? "2" : "1");
    const auto opposite = turned(probe_stream(source, "v:0", "index:stream_side_data=rotation").at("rotation") == "90" ? "1" : "2");
    for (const char* profile : {"fqc-high", "hap-q"}) {
        SCOPED_TRACE(profile);
        const fs::path output = dir / (std::string(profile) + ".mov");
        const WorkerRun run = convert({source.string(), output.string(), profile});
        ASSERT_EQ(run.status, 0) << run.out;
        std::vector<std::uint8_t> frame;
        if (std::string(profile) == "fqc-high") {
            FqcInfo info{};
            frame = fqcFirstFrame(output, &info);
            EXPECT_EQ(info.width, 32u);
            EXPECT_EQ(info.height, 64u);
        } else {
            const auto video = probe_stream(output, "v:0", "width,height");
            EXPECT_EQ(video.at("width"), "32");
            EXPECT_EQ(video.at("height"), "64");
            frame = ffmpegRgba(output);
        }
        frame.resize(32 * 64 * 4);
        auto first = [&](std::vector<std::uint8_t> v) {
            v.resize(frame.size());
            return v;
        };
        EXPECT_GE(rgbPsnr(frame, first(upright)), 20);
        EXPECT_GE(rgbPsnr(frame, first(upright)), rgbPsnr(frame, first(opposite)) + 6);
    }
}

TEST(Convert, BitRatesOfTheCompressedProfiles) {
    struct Case {
        double fps;
        std::int32_t width, height;
        double k;
        std::int64_t expected;
    };
    const Case cases[] = {
        {25, 1920, 1080, 0.2, 10'368'000},
        {120, 7680, 4320, 0.2, 240'000'000},  // capped
        {10, 160, 120, 0.2, 2'000'000},       // raised to the floor
        {30000.0 / 1001, 3840, 2160, 0.12, 29'830'009},
    };
    for (const Case& c : cases) EXPECT_EQ(host_worker::averageBitRate(c.fps, c.width, c.height, c.k), c.expected) << c.fps;
}

TEST(Convert, HdrColourPassesToHevcAndStopsH264) {
    TempDir dir;
    const fs::path source = dir / "pq.mov";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25:d=0.2 -c:v ffv1 -pix_fmt yuv444p10le "
                "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc " + shell_quoted(source));
    const WorkerRun refused = convert({source.string(), (dir / "h264.mov").string(), "h264"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(lastLine(refused.out),
              R"({"event":"error","message":"HDR to H.264 needs tone mapping. Choose HEVC or ProRes to preserve HDR."})");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"pq.mov"}) << "nothing is written";

    for (const char* profile : {"hevc", "prores-4444"}) {
        const fs::path output = dir / (std::string(profile) + ".mov");
        ASSERT_EQ(convert({source.string(), output.string(), profile}).status, 0) << profile;
        const auto video = probe_stream(output, "v:0", "color_primaries,color_transfer,color_space");
        EXPECT_EQ(video.at("color_primaries"), "bt2020") << profile;
        EXPECT_EQ(video.at("color_transfer"), "smpte2084") << profile;
        EXPECT_EQ(video.at("color_space"), "bt2020nc") << profile;
    }
    // The SDR-only SDK profiles refuse PQ; FQC 10 Bit High takes it.
    const WorkerRun sdr = convert({source.string(), (dir / "hap.mov").string(), "hap"});
    EXPECT_NE(sdr.out.find("This native export profile supports SDR. Use FQC 10 Bit High, HEVC or ProRes for HDR."),
              std::string::npos) << sdr.out;
    const fs::path fqcMovie = dir / "fqc.mov";
    ASSERT_EQ(convert({source.string(), fqcMovie.string(), "fqc-high10"}).status, 0);
    FqcInfo info{};
    fqcFirstFrame(fqcMovie, &info);
    EXPECT_EQ(info.transfer, 4u);
    EXPECT_EQ(info.primaries, 3u);
}

TEST(Convert, SdkTimingFollowsTheFrameGrid) {
    TempDir dir;
    // First frame at 0.5 s behind an edit list: refused without a composition, retimed with one.
    fqc::testing::VideoSpec late;
    late.width = 32;
    late.height = 16;
    late.timescale = 50;
    late.frame_duration = 2;
    late.start = 25;
    late.frames = 5;
    const fs::path lateMovie = dir / "late.mov";
    fqc::testing::write_clip(lateMovie, fqc::testing::ClipSpec{late, {}});
    const WorkerRun refused = convert({lateMovie.string(), (dir / "refused.mov").string(), "fqc-standard"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("Variable or offset frame timing: select an explicit frame rate for this output"),
              std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(dir / "refused.mov"));
    const WorkerRun retimed = convert({lateMovie.string(), (dir / "retimed.mov").string(), "hap", R"({"fps":"25"})"});
    EXPECT_EQ(retimed.status, 0) << retimed.out;

    // NTSC timing reaches the FQC movie exactly.
    fqc::testing::VideoSpec ntsc;
    ntsc.width = 32;
    ntsc.height = 16;
    ntsc.timescale = 30000;
    ntsc.frame_duration = 1001;
    ntsc.frames = 4;
    const fs::path ntscMovie = dir / "ntsc.mov";
    fqc::testing::write_clip(ntscMovie, fqc::testing::ClipSpec{ntsc, {}});
    const fs::path fqcMovie = dir / "ntsc-fqc.mov";
    ASSERT_EQ(convert({ntscMovie.string(), fqcMovie.string(), "fqc-high"}).status, 0);
    FqcInfo info{};
    EXPECT_FALSE(fqcFirstFrame(fqcMovie, &info).empty());
    EXPECT_EQ(info.fps_num, 30000u);
    EXPECT_EQ(info.fps_den, 1001u);
    EXPECT_EQ(info.frames, 4u);
}

TEST(Convert, AudioOptions) {
    TempDir dir;
    const fs::path source = naturalClip(dir);
    const fs::path surround = dir / "surround.mov";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25:d=0.2 -f lavfi -i "
                "sine=d=0.2 -ac 6 -c:v ffv1 -c:a pcm_s16le " + shell_quoted(surround));
    struct Case {
        fs::path source;
        const char* options;
        const char* codec;  // nullptr: no audio track
        const char* channels;
        const char* rate;
    };
    const Case cases[] = {
        {source, R"({"audioEnabled":false})", nullptr, "", ""},
        {source, R"({"audioCodec":"aac","audioBitrate":128})", "aac", "2", "48000"},
        {source, R"({"audioCodec":"pcm","audioBitDepth":16,"audioSampleRate":44100})", "pcm_s16le", "2", "44100"},
        {source, R"({"audioCodec":"pcm","audioBitDepth":24})", "pcm_s24le", "2", "48000"},
        {source, R"({"audioCodec":"alac","audioSampleRate":96000})", "alac", "2", "96000"},
        {surround, "{}", "pcm_s16le", "6", "44100"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path output = dir / ("audio" + std::to_string(index++) + ".mov");
        const WorkerRun run = convert({c.source.string(), output.string(), "prores-proxy", c.options});
        ASSERT_EQ(run.status, 0) << run.out;
        if (!c.codec) {
            EXPECT_EQ(streamCount(output, "a"), 0);
            continue;
        }
        const auto audio = probe_stream(output, "a:0", "codec_name,channels,sample_rate");
        EXPECT_EQ(audio.at("codec_name"), c.codec);
        EXPECT_EQ(audio.at("channels"), c.channels);
        EXPECT_EQ(audio.at("sample_rate"), c.rate);
    }
    const WorkerRun refused = convert({surround.string(), (dir / "refused.mov").string(), "prores-proxy", R"({"audioCodec":"aac"})"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("Multichannel audio requires Copy source in this version"), std::string::npos) << refused.out;
}

TEST(Convert, CopiedAacKeepsItsPrimingPacket) {
    TempDir dir;
    const fs::path source = naturalClip(dir);
    const fs::path output = dir / "copy.mov";
    ASSERT_EQ(convert({source.string(), output.string(), "prores-proxy"}).status, 0);
    auto packets = [](const fs::path& movie) {
        return run_command("ffprobe -v error -select_streams a -show_entries packet=pts,size -of csv=p=0 " + shell_quoted(movie));
    };
    EXPECT_EQ(packets(output), packets(source));
    // The first samples of sound decode as in the source.
    auto samples = [&](const fs::path& movie) {
        return run_command("ffmpeg -v error -i " + shell_quoted(movie) + " -map 0:a -af atrim=end_sample=2048 -f s16le - | md5sum");
    };
    EXPECT_EQ(samples(output), samples(source));
}

// Streams shorter than the encoders' reorder delay, with the heap filled with a pattern so that
// a decode time the encoder leaves unset shows.
TEST(Convert, ShortHevcAndH264KeepTheirDecodeOrder) {
    TempDir dir;
    struct Case {
        const char* profile;
        int frames;
        const char* rate;  // as FFmpeg writes it
        double fps;
    };
    const Case cases[] = {
        {"hevc", 1, "25", 25},         {"hevc", 2, "25", 25},         {"hevc", 2, "30000/1001", 30000.0 / 1001},
        {"hevc", 3, "60", 60},         {"hevc", 12, "25", 25},        {"h264", 1, "24000/1001", 24000.0 / 1001},
        {"h264", 2, "25", 25},         {"h264", 3, "30000/1001", 30000.0 / 1001},
        {"h264", 12, "30000/1001", 30000.0 / 1001},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.profile) + "-" + std::to_string(c.frames) + "-" + std::to_string(int(c.fps));
        SCOPED_TRACE(name);
        const fs::path source = dir / (name + "-source.mov");
        run_command(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x36:r=") + c.rate + " -frames:v " +
                    std::to_string(c.frames) + " -c:v prores_ks " + shell_quoted(source));
        const fs::path output = dir / (name + ".mov");
        setenv("GLIBC_TUNABLES", "glibc.malloc.perturb=254", 1);
        const WorkerRun run = convert({source.string(), output.string(), c.profile});
        unsetenv("GLIBC_TUNABLES");
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find(R"("frames":)" + std::to_string(c.frames) + "}"), std::string::npos) << run.out;

        const auto stream = probe_stream(output, "v:0", "has_b_frames,time_base");
        const std::string& base = stream.at("time_base");
        // Frame steps are whole ticks of the track's time base.
        const double ticksPerFrame = std::ceil(std::stod(base.substr(base.find('/') + 1)) / c.fps);
        const int delay = std::stoi(stream.at("has_b_frames"));
        const double window = delay * ticksPerFrame;
        std::vector<std::pair<std::int64_t, std::int64_t>> packets;  // (pts, dts) in decode order
        std::istringstream lines(run_command("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts -of csv=p=0 " +
                                             shell_quoted(output)));
        for (std::string line; std::getline(lines, line);) {
            const auto comma = line.find(',');
            ASSERT_NE(comma, std::string::npos) << line;
            packets.emplace_back(std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1)));
        }
        ASSERT_EQ(packets.size(), std::size_t(c.frames));
        std::vector<std::int64_t> shown;
        for (const auto& p : packets) shown.push_back(p.first);
        std::sort(shown.begin(), shown.end());
        // Short or long, decoding starts the reorder delay ahead of the first picture shown.
        EXPECT_NEAR(double(packets[0].second), double(shown[0]) - window, delay);
        for (std::size_t k = 0; k < packets.size(); ++k) {
            const auto [pts, dts] = packets[k];
            EXPECT_LE(dts, pts) << "packet " << k;
            // The k-th picture decoded is at most the reorder delay ahead of the k-th shown.
            EXPECT_LE(dts, shown[k]) << "packet " << k;
            EXPECT_GE(double(dts), double(shown[k]) - window) << "packet " << k;
            if (k > 0) {
                EXPECT_GT(dts, packets[k - 1].second) << "packet " << k;
            }
        }
        EXPECT_EQ(run_command("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                              "-of csv=p=0 " + shell_quoted(output)),
                  std::to_string(c.frames) + "\n");
        EXPECT_NEAR(std::stod(run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                          shell_quoted(output))),
                    c.frames / c.fps, 0.001);
        EXPECT_GE(psnr(output, source), 40);
    }
}

TEST(Convert, OutputsAreNeverReplacedAndCancellationLeavesNothing) {
    TempDir dir;
    const fs::path source = naturalClip(dir);
    const fs::path existing = dir / "existing.mov";
    std::ofstream(existing) << "keep";
    for (const fs::path& output : {existing, source}) {
        const WorkerRun run = convert({source.string(), output.string(), "h264"});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("Output already exists; choose a new filename"), std::string::npos) << run.out;
    }
    std::ifstream kept(existing);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

    const fs::path longer = dir / "longer.mov";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25:d=4 -f lavfi -i sine=d=4 -c:v ffv1 -c:a aac " +
                shell_quoted(longer));
    // SIGTERM before the first frame, after the first progress line, and after the third.
    for (const char* profile : {"hevc", "fqc-standard", "hap"}) {
        for (int lines : {0, 1, 3}) {
            SCOPED_TRACE(std::string(profile) + " after " + std::to_string(lines));
            const fs::path output = dir / "cancelled.mov";
            const WorkerRun run = convert({longer.string(), output.string(), profile}, lines);
            if (run.status == 0) continue;  // it finished first
            // A signal before the handler is installed ends the program the default way.
            if (run.status != -1) {
                EXPECT_EQ(run.status, 130) << run.out;
                EXPECT_NE(lastLine(run.out).find("Conversion cancelled"), std::string::npos) << run.out;
            }
            EXPECT_FALSE(fs::exists(output));
            for (const auto& name : filesIn(dir.path())) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        }
    }
}

// The output folder renamed mid-run: the movie is published in the folder under its new name
// and no partial file is left in either, through the media writer and through the SDK alike.
TEST(Convert, OutputFolderRenamedDuringTheRun) {
    TempDir dir;
    const fs::path source = dir / "longer.mov";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25:d=4 -f lavfi -i sine=d=4 -c:v ffv1 -c:a aac " +
                shell_quoted(source));
    for (const char* profile : {"h264", "fqc-standard"}) {
        SCOPED_TRACE(profile);
        const fs::path folder = dir / profile, moved = dir / (std::string(profile) + "-moved");
        fs::create_directory(folder);
        bool renamed = false;
        const WorkerRun run = convert({source.string(), (folder / "out.mov").string(), profile}, -1, [&] {
            fs::rename(folder, moved);
            renamed = true;
        });
        ASSERT_TRUE(renamed) << run.out;
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(filesIn(moved), std::vector<std::string>{"out.mov"});
        EXPECT_EQ(run_command("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + shell_quoted(moved / "out.mov")),
                  "video\naudio\n");
    }
}

// Every destination is settled before any work, on the media writer's road and the SDK's, with
// the audio side movie in play: a long name converts, a name the system cannot take and a
// missing name are refused at once, and a name another process publishes mid-run is left to
// it. No case leaves a partial file behind.
TEST(Convert, DestinationTable) {
    TempDir dir;
    const fs::path source = naturalClip(dir);
    const fs::path longer = dir / "longer.mov";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25:d=4 -f lavfi -i sine=d=4 -c:v ffv1 -c:a aac " +
                shell_quoted(longer));
    struct Road {
        const char* profile;
        const char* tag;
        double floor;  // dB against the source (NotchLC: over RGB); 0 where FFmpeg has no decoder
    };
    const Road roads[] = {{"hap", "Hap1", 31}, {"prores-hq", "apch", 41}, {"fqc-high", "FQ06", 0}};
    struct Case {
        const char* what;
        fs::path source;
        std::string output;   // inside the road's folder unless empty
        std::string message;  // empty: converts
    };
    for (const Road& road : roads) {
        const fs::path out = dir / road.profile;
        fs::create_directory(out);
        const Case cases[] = {
            {"234-byte name", source, fqc::testing::cjk_file_name(234), ""},
            {"255-byte name", source, fqc::testing::cjk_file_name(255), ""},
            {"300-byte name", source, fqc::testing::cjk_file_name(300),
             "Cannot publish the movie: File name too long [POSIXErrorDomain 36]"},
            {"empty", source, "", "Invalid destination"},
            {"folder missing", source, "missing/x.mov",
             "Cannot publish the movie: No such file or directory [POSIXErrorDomain 2]"},
            {"published meanwhile", longer, "raced.mov", "Output already exists; choose a new filename"},
        };
        std::vector<std::string> published;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(road.profile) + ": " + c.what);
            const std::string output = c.output.empty() ? "" : (out / c.output).string();
            bool raced = false;
            const WorkerRun run = convert({c.source.string(), output, road.profile}, -1, [&] {
                if (c.output != "raced.mov") return;
                const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                raced = fd >= 0 && write(fd, "theirs", 6) == 6;
                if (fd >= 0) close(fd);
            }, out);
            if (c.message.empty()) {
                ASSERT_EQ(run.status, 0) << run.out;
                published.push_back(c.output);
                EXPECT_EQ(probe_stream(output, "v:0", "codec_tag_string").at("codec_tag_string"), road.tag);
                EXPECT_EQ(streamCount(output, "a"), 1);
                if (road.floor > 0) {
                    EXPECT_GE(psnr(output, source), road.floor);
                }
            } else {
                EXPECT_EQ(run.status, 1) << run.out;
                EXPECT_EQ(lastLine(run.out), R"({"event":"error","message":")" + c.message + R"("})");
                if (c.output == "raced.mov") {
                    EXPECT_TRUE(raced);
                    std::ifstream kept(output);
                    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "theirs");
                    published.push_back(c.output);
                } else {
                    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << "refused only after starting";
                }
            }
            std::sort(published.begin(), published.end());
            EXPECT_EQ(filesIn(out), published);
        }
    }
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"fqc-high", "hap", "longer.mov", "prores-hq", "source.mov"}));
}

// ".." after a link leads where the file system says, out of the folder the link points to,
// as it does for every other program; the spelling without it names another folder.
TEST(Convert, OutputPathsResolveAsTheFileSystemResolvesThem) {
    TempDir dir;
    const fs::path source = naturalClip(dir);
    fs::create_directories(dir / "real" / "inner");
    fs::create_directory_symlink(dir / "real" / "inner", dir / "link");
    for (const char* profile : {"hap", "prores-hq"}) {
        SCOPED_TRACE(profile);
        const std::string name = std::string("up-") + profile + ".mov";
        const fs::path spelled = dir / "link" / ".." / name;
        const WorkerRun run = convert({source.string(), spelled.string(), profile});
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(fs::exists(dir / "real" / name));
        EXPECT_FALSE(fs::exists(dir / name));
        EXPECT_GE(psnr(spelled, source), 31);
    }
    EXPECT_EQ(filesIn(dir / "real"), (std::vector<std::string>{"inner", "up-hap.mov", "up-prores-hq.mov"}));

    // Nothing is named by a trailing "." or "..", whether or not the folder before it exists.
    for (const fs::path& output : {dir / "missing" / ".", dir / "missing" / "..", dir / "link" / "missing" / ".."}) {
        SCOPED_TRACE(output.string());
        const WorkerRun run = convert({source.string(), output.string(), "hap"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(lastLine(run.out), R"({"event":"error","message":"Invalid destination"})");
    }
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"link", "real", "source.mov"}));
}

TEST(Convert, AFullDiskGivesTheSystemErrorAndNoOutput) {
    TempDir dir;
    const fs::path source = naturalClip(dir, "source.mov");
    const fs::path small = dir / "small";
    fs::create_directory(small);
    if (std::system(("mount -t tmpfs -o size=64k tmpfs " + shell_quoted(small) + " 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    for (const char* profile : {"prores-xq", "hap-q"}) {
        const fs::path output = small / "full.mov";
        const WorkerRun run = convert({source.string(), output.string(), profile});
        EXPECT_EQ(run.status, 1) << profile;
        EXPECT_NE(run.out.find("No space left on device"), std::string::npos) << run.out;
        EXPECT_TRUE(fs::is_empty(small)) << profile;
    }
    EXPECT_EQ(std::system(("umount " + shell_quoted(small)).c_str()), 0);
}

// The professional codes decode through the registered extension bundle, and only while the
// user's switch for it is on.
TEST(Convert, ProfessionalSourcesReadThroughTheRegisteredExtension) {
    TempDir dir;
    TempDir root;
    setenv("FQ_SYSTEM_ROOT", root.path().c_str(), 1);
    const fs::path source = naturalClip(dir);
    std::string error;
    ASSERT_TRUE(mediaext::add_extension(FQCVD_BUNDLE_PATH, &error)) << error;

    const char* profiles[] = {"fqc-standard", "hap", "hap-q-alpha", "dxv", "notchlc"};
    for (const char* profile : profiles) {
        const fs::path movie = dir / (std::string(profile) + ".mov");
        ASSERT_EQ(convert({source.string(), movie.string(), profile}).status, 0) << profile;
    }
#if defined(__SANITIZE_ADDRESS__)
    // GCC 12's leak checker crashes at exit while reading the dynamic TLS of the dlopened
    // extension bundle, so the runs that load it skip the leak pass; every other conversion
    // test still checks host-worker for leaks.
    const char* const before = std::getenv("ASAN_OPTIONS");
    const std::string saved = before ? before : "";
    setenv("ASAN_OPTIONS", (saved.empty() ? std::string("detect_leaks=0") : saved + ":detect_leaks=0").c_str(), 1);
    struct Restore {
        bool had;
        std::string value;
        ~Restore() { had ? setenv("ASAN_OPTIONS", value.c_str(), 1) : unsetenv("ASAN_OPTIONS"); }
    } restore{before != nullptr, saved};
#endif
    const std::string identifier = "com.framequill.converter.FQCVideoDecoder";
    for (bool enabled : {false, true}) {
        ASSERT_TRUE(mediaext::set_enabled(identifier, enabled, &error)) << error;
        for (const char* profile : profiles) {
            SCOPED_TRACE(std::string(profile) + (enabled ? " enabled" : " disabled"));
            const fs::path movie = dir / (std::string(profile) + ".mov");
            const fs::path output = dir / (std::string(profile) + (enabled ? "-on" : "-off") + ".mov");
            const WorkerRun run = convert({movie.string(), output.string(), "prores-hq"});
            if (!enabled) {
                EXPECT_EQ(run.status, 1);
                EXPECT_NE(run.out.find("is registered"), std::string::npos) << run.out;
                EXPECT_FALSE(fs::exists(output));
                continue;
            }
            ASSERT_EQ(run.status, 0) << run.out;
            EXPECT_NE(run.out.find(R"("frames":10)"), std::string::npos) << run.out;
            EXPECT_EQ(streamCount(output, "a"), 1);
            // Two lossy generations from the original.
            EXPECT_GE(psnr(output, source), 22);
        }
    }
    // NotchLC is BT.709 YCbCr by definition: a movie made from an untagged source says so in
    // full, so the system writer takes it (H.264 too), and FFmpeg's claim of sRGB is not read.
    const fs::path h264FromNotch = dir / "from-notchlc-h264.mov";
    const WorkerRun toH264 = convert({(dir / "notchlc.mov").string(), h264FromNotch.string(), "h264"});
    ASSERT_EQ(toH264.status, 0) << toH264.out;
    EXPECT_GE(psnr(h264FromNotch, source), 22);
    const auto tags = probe_stream(h264FromNotch, "v:0", "color_space,color_primaries,color_transfer");
    EXPECT_EQ(tags.at("color_space"), "bt709");
    EXPECT_EQ(tags.at("color_primaries"), "bt709");
    EXPECT_EQ(tags.at("color_transfer"), "bt709");
    const fs::path fqcFromNotch = dir / "from-notchlc.mov";
    ASSERT_EQ(convert({(dir / "notchlc.mov").string(), fqcFromNotch.string(), "fqc-standard"}).status, 0);
    FqcInfo info{};
    EXPECT_FALSE(fqcFirstFrame(fqcFromNotch, &info).empty());
    EXPECT_EQ(info.transfer, 3u);
    EXPECT_EQ(info.primaries, 1u);
    unsetenv("FQ_SYSTEM_ROOT");
}

}  // namespace
