// host-worker's roads for pictures whose pixels are not square: pictures drawn as they are
// shown (a coloured frame round a flat grey field, a white square in the middle), stored with
// non-square pixels by the ffmpeg tool as DV, DVD MPEG-2 and HDV-like H.264 store them,
// converted, and measured as FFmpeg reads the results.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fqc.h"
#include "host-worker/convert_testing.hpp"
#include "testing/colour.hpp"
#include "testing/colour_sdk.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::probe_stream;
using fqc::testing::run_command;
using fqc::testing::shell_quoted;
using fqc::testing::TempDir;

using host_worker::testing::hostWorker;

struct Source {
    const char* name;
    // The picture as shown, and as stored.
    int shownWidth, storedWidth, height;
    // The pixel aspect as a filter argument, and the ffmpeg tool's options that store it.
    const char* aspect;
    const char* store;
};

// A still, `seconds` long, drawn at the shown size and stored at the stored one.
fs::path makeSource(const fs::path& dir, const Source& s, const char* rate = "25", const char* seconds = "0.2") {
    const std::string w = std::to_string(s.shownWidth), h = std::to_string(s.height);
    const std::string side = std::to_string(s.height / 2);
    const fs::path picture = dir / (std::string(s.name) + ".png"), movie = dir / s.name;
    run_command("ffmpeg -v error -y -f lavfi -i 'color=c=0x808080:s=" + w + "x" + h +
                ",drawbox=x=0:y=0:w=" + w + ":h=" + h + ":color=0x28A0DC:t=8,drawbox=x=" +
                std::to_string((s.shownWidth - s.height / 2) / 2) + ":y=" + std::to_string(s.height / 4) + ":w=" + side +
                ":h=" + side + ":color=white:t=fill' -frames:v 1 " + shell_quoted(picture));
    run_command("ffmpeg -v error -y -loop 1 -r " + std::string(rate) + " -i " + shell_quoted(picture) + " -t " + seconds +
                " -vf scale=" + std::to_string(s.storedWidth) + ":" + h + ",setsar=" + s.aspect + "," + s.store + " " +
                shell_quoted(movie));
    return movie;
}

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << "(" << b.x0 << ", " << b.y0 << ") to (" << b.x1 << ", " << b.y1 << ")";
}

// The smallest box around the pixels of packed RGB for which `holds` is true.
Box boxOf(const std::vector<std::uint8_t>& rgb, int width, int height,
          const std::function<bool(const std::uint8_t*)>& holds) {
    Box box{width, height, 0, 0};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (!holds(&rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3])) continue;
            box = Box{std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1), std::max(box.y1, y + 1)};
        }
    return box;
}

struct Shape {
    int width = 0, height = 0;
    // As ffprobe reads the pixel aspect: 1 where the movie names none.
    int aspectNum = 1, aspectDen = 1;
    // Where the picture lies, the rest being black bands, and the middle square.
    Box picture, square;
};

// DXV 3 through the SDK's sample decoder, since FFmpeg 5.1 reads no raw DXV 3.
Shape measure(const fs::path& movie, bool dxv = false) {
    const auto probe = probe_stream(movie, "v:0", "width,height,sample_aspect_ratio");
    Shape shape;
    shape.width = std::stoi(probe.at("width"));
    shape.height = std::stoi(probe.at("height"));
    if (const std::string sar = probe.at("sample_aspect_ratio"); sar != "N/A" && sar != "0:1") {
        const auto colon = sar.find(':');
        shape.aspectNum = std::stoi(sar.substr(0, colon));
        shape.aspectDen = std::stoi(sar.substr(colon + 1));
    }
    auto rgb = dxv ? fqc::testing::dxv_rgb(movie) : fqc::testing::ffmpeg_rgb(movie);
    const std::size_t bytes = std::size_t(shape.width) * std::size_t(shape.height) * 3;
    EXPECT_GE(rgb.size(), bytes);
    rgb.resize(bytes);
    shape.picture = boxOf(rgb, shape.width, shape.height, [](const std::uint8_t* p) { return p[0] + p[1] + p[2] > 60; });
    shape.square = boxOf(rgb, shape.width, shape.height, [](const std::uint8_t* p) {
        return std::min({p[0], p[1], p[2]}) > 191;
    });
    return shape;
}

// Shown 4:3 from 8:9 pixels (NTSC DV), 16:9 from 64:45 (PAL DVD), 16:9 from 4:3 (HDV and XDCAM's
// 1440x1080, at a third of the size), and square pixels.
const Source dv{"dv480.dv", 640, 720, 480, "8/9", "setfield=bff,format=yuv411p -c:v dvvideo"};
const Source dvd{"dvd.mpg", 1024, 720, 576, "64/45", "format=yuv420p -c:v mpeg2video -q:v 2"};
const Source hdv{"hdv.mp4", 640, 480, 360, "4/3", "format=yuv420p -c:v libx264"};
const Source square{"square.mp4", 320, 320, 240, "1", "format=yuv420p -c:v libx264"};

// Every road shows the picture at the shape it has: the system writer at the source's size keeps
// the pixel aspect, a composed size places the picture by its shown shape (bands only where the
// shapes differ), and the SDK's roads, whose movies name no pixel aspect, store square pixels at
// the shown size.
TEST(HostWorkerPixelAspect, EveryRoadShowsThePictureAtItsShape) {
    TempDir dir;
    struct Case {
        const Source* source;
        const char* profile;
        std::string options;
        int width, height;
        // Width as shown: the stored width times the pixel aspect.
        int shownWidth;
        Box picture;
        // The middle square's side as shown, in rows.
        int side;
    };
    const std::string fill = R"({"width":640,"height":480})";
    const Case cases[] = {
        {&dv, "prores-hq", "{}", 720, 480, 640, {0, 0, 720, 480}, 240},
        {&dv, "prores-hq", fill, 640, 480, 640, {0, 0, 640, 480}, 240},
        {&dv, "hap", "{}", 640, 480, 640, {0, 0, 640, 480}, 240},
        {&dvd, "prores-hq", "{}", 720, 576, 1024, {0, 0, 720, 576}, 288},
        {&dvd, "prores-hq", fill, 640, 480, 640, {0, 60, 640, 420}, 180},
        {&dvd, "hap", "{}", 1024, 576, 1024, {0, 0, 1024, 576}, 288},
        {&hdv, "prores-hq", "{}", 480, 360, 640, {0, 0, 480, 360}, 180},
        {&hdv, "prores-hq", fill, 640, 480, 640, {0, 60, 640, 420}, 180},
        {&hdv, "hap", "{}", 640, 360, 640, {0, 0, 640, 360}, 180},
        {&square, "prores-hq", "{}", 320, 240, 320, {0, 0, 320, 240}, 120},
        {&square, "prores-hq", fill, 640, 480, 640, {0, 0, 640, 480}, 240},
        {&square, "hap", "{}", 320, 240, 320, {0, 0, 320, 240}, 120},
        // Pillar-boxed where a 4:3 picture goes into a 16:9 frame; retimed at the source's size,
        // the composition keeps the pixel aspect.
        {&dv, "prores-hq", R"({"width":640,"height":360})", 640, 360, 640, {80, 0, 560, 360}, 180},
        {&dv, "prores-hq", R"({"fps":"25"})", 720, 480, 640, {0, 0, 720, 480}, 240},
    };
    std::map<const Source*, fs::path> sources;
    for (const Source* s : {&dv, &dvd, &hdv, &square}) {
        sources[s] = s == &dv ? makeSource(dir.path(), *s, "30000/1001", "0.5") : makeSource(dir.path(), *s);
    }
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source->name) + " " + c.profile + " " + c.options);
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        const auto run = hostWorker({sources.at(c.source).string(), output.string(), c.profile, c.options});
        ASSERT_EQ(run.status, 0) << run.out;
        const Shape shape = measure(output);
        EXPECT_EQ(shape.width, c.width);
        EXPECT_EQ(shape.height, c.height);
        EXPECT_EQ(shape.width * shape.aspectNum, c.shownWidth * shape.aspectDen)
            << "pixel aspect " << shape.aspectNum << ":" << shape.aspectDen;
        EXPECT_EQ(shape.picture, c.picture);
        // Square as shown: its stored width times the pixel aspect is its height.
        const int squareWidth = shape.square.x1 - shape.square.x0, squareHeight = shape.square.y1 - shape.square.y0;
        EXPECT_NEAR(squareHeight, c.side, 3);
        EXPECT_NEAR(double(squareWidth) * shape.aspectNum / shape.aspectDen, squareHeight, 3);
    }
}

// H.264 and HEVC name the pixel aspect in their own headers too (the VUI), so that players
// reading the stream agree with the movie's `pasp`.
TEST(HostWorkerPixelAspect, H264AndHevcNameItInTheirStreams) {
    TempDir dir;
    const fs::path source = makeSource(dir.path(), dv, "30000/1001", "0.5");
    for (const char* profile : {"h264", "hevc"}) {
        SCOPED_TRACE(profile);
        const fs::path output = dir / (std::string(profile) + ".mov");
        const auto run = hostWorker({source.string(), output.string(), profile, "{}"});
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(probe_stream(output, "v:0", "sample_aspect_ratio").at("sample_aspect_ratio"), "8:9");
        const std::string headers = run_command("ffmpeg -v verbose -i " + shell_quoted(output) +
                                                " -c copy -bsf:v trace_headers -f null - 2>&1 | grep -E ' sar_(width|height) ' | head -n 2");
        EXPECT_NE(headers.find("sar_width"), std::string::npos) << headers;
        EXPECT_NE(headers.find(" = 8\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find(" = 9\n"), std::string::npos) << headers;
    }
}

// At the source's size each SDK profile takes the shown width to the nearest number of columns
// its encoder takes: 720 pixels of 16:11 show 1047.3 wide, which is 1047 for FQC, 1048 for Hap
// (4 columns at a time) and 1040 for DXV 3 (16). The picture fills the rounded width, no band of
// a fraction of a pixel at its sides.
TEST(HostWorkerPixelAspect, SdkProfilesRoundTheShownWidthToWhatTheyTake) {
    TempDir dir;
    const Source wide{"wide.mp4", 1047, 720, 576, "16/11", "format=yuv420p -c:v libx264"};
    const fs::path source = makeSource(dir.path(), wide);
    const struct {
        const char* profile;
        int width;
    } cases[] = {{"hap", 1048}, {"dxv", 1040}, {"fqc-standard", 1047}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        const fs::path output = dir / (std::string(c.profile) + ".mov");
        const auto run = hostWorker({source.string(), output.string(), c.profile, "{}"});
        ASSERT_EQ(run.status, 0) << run.out;
        if (std::string(c.profile).starts_with("fqc-")) {
            FqcInfo info{};
            FqcDecoder* reader = fqc_reader_open(output.c_str(), &info);
            ASSERT_NE(reader, nullptr) << fqc_last_error();
            fqc_decoder_close(reader);
            EXPECT_EQ(info.width, std::uint32_t(c.width));
            EXPECT_EQ(info.height, 576u);
            continue;
        }
        const Shape shape = measure(output, std::string(c.profile) == "dxv");
        EXPECT_EQ(shape.width, c.width);
        EXPECT_EQ(shape.picture, (Box{0, 0, c.width, 576}));
        EXPECT_NEAR(shape.square.x1 - shape.square.x0, shape.square.y1 - shape.square.y0, 3);
    }
}

// A turned source with non-square pixels comes out upright on the SDK's roads, at its shown
// shape turned: 360x240 pixels of 8:9 show 320x240, and upright 240x320.
TEST(HostWorkerPixelAspect, TurnedSourceIsUprightAtItsShape) {
    TempDir dir;
    const Source lying{"lying.mp4", 320, 360, 240, "8/9", "format=yuv420p -c:v libx264"};
    const fs::path flat = makeSource(dir.path(), lying), turned = dir / "turned.mov";
    run_command("ffmpeg -v error -y -i " + shell_quoted(flat) + " -c copy -metadata:s:v:0 rotate=90 " +
                shell_quoted(turned));
    const fs::path output = dir / "hap.mov";
    const auto run = hostWorker({turned.string(), output.string(), "hap", "{}"});
    ASSERT_EQ(run.status, 0) << run.out;
    const Shape shape = measure(output);
    EXPECT_EQ(shape.width, 240);
    EXPECT_EQ(shape.height, 320);
    EXPECT_EQ(shape.picture, (Box{0, 0, 240, 320}));
    EXPECT_NEAR(shape.square.x1 - shape.square.x0, 120, 3);
    EXPECT_NEAR(shape.square.y1 - shape.square.y0, 120, 3);
}

}  // namespace
