// Levels through a video composition: flat pictures and a 16-bit ramp composed at their own size
// (a change of frame rate) and scaled, by the built-in compositor and by a custom one that
// renders half floats, read as every pixel format a composition output delivers, sample by
// sample against the exact values; and the conversions beneath, one stage at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"
#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/video_composition.hpp"
#include "testing/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::TempDir;
using fqc::testing::VideoSpec;

enum class Channel { r, g, b, a, y, cb, cr };

struct Layout {
    av::FourCC format;
    const char* name;
    std::vector<Channel> channels;
};

const Layout layouts[] = {
    {av::pixel_format::bgra, "BGRA", {Channel::r, Channel::g, Channel::b, Channel::a}},
    {av::pixel_format::rgba64_le, "l64r", {Channel::r, Channel::g, Channel::b, Channel::a}},
    {av::pixel_format::ycbcr422_10, "v210", {Channel::y, Channel::cb, Channel::cr}},
    {av::pixel_format::aycbcr4444_16, "y416", {Channel::y, Channel::cb, Channel::cr, Channel::a}},
    {av::pixel_format::ycbcr420_10_video, "x420", {Channel::y, Channel::cb, Channel::cr}},
    {av::pixel_format::ycbcr420_8_video, "420v", {Channel::y, Channel::cb, Channel::cr}},
};

bool subsampled(av::FourCC format) {
    return format == av::pixel_format::ycbcr422_10 || format == av::pixel_format::ycbcr420_10_video ||
           format == av::pixel_format::ycbcr420_8_video;
}
bool vertically_subsampled(av::FourCC format) {
    return format == av::pixel_format::ycbcr420_10_video || format == av::pixel_format::ycbcr420_8_video;
}
bool chroma(Channel c) { return c == Channel::cb || c == Channel::cr; }

// Bits of the samples of a format.
int bits(av::FourCC format) {
    if (format == av::pixel_format::bgra || format == av::pixel_format::ycbcr420_8_video) return 8;
    if (format == av::pixel_format::rgba64_le) return 16;
    return 10;
}

// The size of a channel's grid of samples.
std::pair<int, int> grid(const av::PixelBuffer& image, Channel c) {
    const av::FourCC f = image.pixel_format();
    const int w = image.width(), h = image.height();
    if (!chroma(c)) return {w, h};
    return {subsampled(f) ? (w + 1) / 2 : w, vertically_subsampled(f) ? (h + 1) / 2 : h};
}

// Sample (x, y) of a channel's grid.
unsigned sample(av::PixelBuffer& image, Channel c, int x, int y) {
    const auto row = [&](std::size_t plane) {
        return image.writable_plane(plane) + std::size_t(y) * image.bytes_per_row_of_plane(plane);
    };
    const auto word = [](const std::uint8_t* p) { return unsigned(p[0] | (p[1] << 8)); };
    const std::size_t rgba_index = c == Channel::r ? 0 : c == Channel::g ? 1 : c == Channel::b ? 2 : 3;
    switch (image.pixel_format()) {
        case av::pixel_format::bgra: return row(0)[std::size_t(x) * 4 + (rgba_index == 3 ? 3 : 2 - rgba_index)];
        case av::pixel_format::rgba64_le: return word(row(0) + std::size_t(x) * 8 + rgba_index * 2);
        case av::pixel_format::ycbcr420_8_video:
            if (c == Channel::y) return row(0)[x];
            return row(1)[std::size_t(x) * 2 + (c == Channel::cr ? 1 : 0)];
        default: {
            const std::size_t plane = c == Channel::y ? 0 : c == Channel::cb ? 1 : c == Channel::cr ? 2 : 3;
            return word(row(plane) + std::size_t(x) * 2);
        }
    }
}

// The exact value of a channel for a pixel of 16-bit RGBA: RGB and alpha at full range,
// YCbCr at video range in the BT.709 matrix, rounded to nearest.
unsigned exact(Channel c, int depth, const std::array<long double, 4>& rgba) {
    const long double r = rgba[0] / 65535, g = rgba[1] / 65535, b = rgba[2] / 65535;
    const long double kr = 0.2126L, kb = 0.0722L, luma = kr * r + (1 - kr - kb) * g + kb * b;
    const long double scale = std::ldexp(1.0L, depth - 8);
    long double v = 0;
    switch (c) {
        case Channel::r: v = r * ((1 << depth) - 1); break;
        case Channel::g: v = g * ((1 << depth) - 1); break;
        case Channel::b: v = b * ((1 << depth) - 1); break;
        case Channel::a: v = rgba[3] / 65535 * ((1 << depth) - 1); break;
        case Channel::y: v = (16 + 219 * luma) * scale; break;
        case Channel::cb: v = (128 + 112 * (b - luma) / (1 - kb)) * scale; break;
        case Channel::cr: v = (128 + 112 * (r - luma) / (1 - kr)) * scale; break;
    }
    return unsigned(std::lround(v));
}

using Picture = std::function<std::array<unsigned, 4>(int, int)>;

// The exact sample (x, y) of a channel of a `format` image made from a width × height picture:
// chroma halved along a direction is centred between the two pixels it covers and filtered 1,
// 3, 3, 1 there, the picture's edge repeated, as swscale subsamples it.
unsigned expected(av::FourCC format, Channel c, int x, int y, int width, int height, const Picture& picture) {
    const bool across = chroma(c) && subsampled(format), down = chroma(c) && vertically_subsampled(format);
    const int weights[4] = {1, 3, 3, 1};
    std::array<long double, 4> mean{};
    for (int j = 0; j < (down ? 4 : 1); ++j)
        for (int i = 0; i < (across ? 4 : 1); ++i) {
            const int px = across ? std::clamp(2 * x - 1 + i, 0, width - 1) : x;
            const int py = down ? std::clamp(2 * y - 1 + j, 0, height - 1) : y;
            const long double weight = (across ? weights[i] / 8.0L : 1) * (down ? weights[j] / 8.0L : 1);
            const auto p = picture(px, py);
            for (std::size_t k = 0; k < 4; ++k) mean[k] += weight * p[k];
        }
    return exact(c, bits(format), mean);
}

// Renders the one layer in half floats, as a compositor that keeps alpha does.
class HalfFloatCompositor final : public av::VideoCompositing {
public:
    std::vector<av::FourCC> source_pixel_formats() const override { return {av::pixel_format::rgba_half}; }
    av::FourCC required_render_pixel_format() const override { return av::pixel_format::rgba_half; }
    void start_request(av::CompositionRequest& request) override {
        const av::LayerInstruction& layer = request.video_composition_instruction()->layer_instructions.front();
        auto source = request.source_frame_by_track_id(layer.track_id);
        auto destination = request.render_context()->new_pixel_buffer();
        const av::AffineTransform t = av::concatenate(
            av::concatenate(av::AffineTransform{1, 0, 0, -1, 0, double(source->height())}, layer.start_transform),
            av::AffineTransform{1, 0, 0, -1, 0, double(destination->height())});
        if (auto ok = context_.render(*source, t, *destination); !ok) return request.finish_with_error(ok.error());
        request.finish_with_composed_video_frame(std::move(destination));
    }

private:
    av::ImageContext context_;
};

// Every frame of a movie composed to `width` × `height` at 25 fps, in each of `formats`.
std::vector<std::vector<std::shared_ptr<av::PixelBuffer>>> composed(const std::string& movie,
                                                                    const std::vector<av::FourCC>& formats, int width,
                                                                    int height, bool half_floats) {
    auto asset = av::Asset::open(movie);
    const av::Track& track = *asset->tracks(av::MediaType::video).at(0);
    const auto source = track.format_descriptions.at(0).dimensions;
    auto composition = std::make_shared<av::VideoComposition>();
    composition->render_size = {width, height};
    composition->frame_duration = av::Time::make(1, 25);
    composition->ycbcr_matrix = "ITU_R_709_2";
    av::CompositionInstruction instruction;
    instruction.time_range = av::TimeRange{av::Time::make(0, 1), asset->duration()};
    instruction.layer_instructions.push_back(
        {track.track_id, av::scale(double(width) / source.width, double(height) / source.height)});
    instruction.background_alpha = half_floats ? 0 : 1;
    composition->instructions.push_back(instruction);
    if (half_floats) composition->custom_compositor = [] { return std::make_shared<HalfFloatCompositor>(); };
    auto reader = av::AssetReader::create(asset);
    EXPECT_TRUE(reader);
    if (!reader) return {};
    std::vector<std::shared_ptr<av::VideoCompositionOutput>> outputs;
    for (av::FourCC format : formats) {
        outputs.push_back(std::make_shared<av::VideoCompositionOutput>(track, av::VideoOutputSettings{format}, composition));
        (*reader)->add_output(outputs.back());
    }
    EXPECT_TRUE((*reader)->start_reading());
    std::vector<std::vector<std::shared_ptr<av::PixelBuffer>>> images;
    for (const auto& output : outputs) {
        images.emplace_back();
        while (auto frame = output->copy_next_sample_buffer()) images.back().push_back(frame->image_buffer);
    }
    EXPECT_EQ((*reader)->status(), av::ReaderStatus::completed)
        << ((*reader)->error() ? (*reader)->error()->description : "");
    return images;
}

std::vector<av::FourCC> every_format() {
    std::vector<av::FourCC> formats;
    for (const Layout& layout : layouts) formats.push_back(layout.format);
    return formats;
}

// A PNG movie at 25 fps whose frame k is flat grey `levels[k]` with `alpha`.
void writeGreys(const fs::path& movie, const std::vector<int>& levels, int width, int height, std::uint8_t alpha) {
    const fs::path raw = movie.string() + ".rgba";
    {
        std::ofstream out(raw, std::ios::binary);
        for (int level : levels) {
            const char pixel[4] = {char(level), char(level), char(level), char(alpha)};
            for (int i = 0; i < width * height; ++i) out.write(pixel, 4);
        }
    }
    fqc::testing::run_command("ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s " + std::to_string(width) + "x" +
                              std::to_string(height) + " -r 25 -i " + fqc::testing::shell_quoted(raw) +
                              " -c:v png -pix_fmt " + (alpha == 255 ? "rgb24 " : "rgba ") +
                              fqc::testing::shell_quoted(movie));
    fs::remove(raw);
}

std::string movie(const TempDir& dir, const VideoSpec& spec, const std::string& name) {
    const std::string path = (dir / name).string();
    fqc::testing::write_clip(path, fqc::testing::ClipSpec{spec, {}});
    return path;
}

// Flat 8-bit greys, opaque and translucent, keep their level exactly: the composition's
// 16-bit frames hold v × 257 (within half-float precision where it renders half floats) and
// every 8- and 10-bit target holds the exact code of v. One frame a level.
TEST(CompositionLevels, FlatLevelsKeepTheirCodesInEveryFormat) {
    TempDir dir;
    const std::vector<int> levels = {0, 16, 64, 128, 200, 235, 255};
    struct Road {
        const char* name;
        bool half_floats;
        std::uint8_t alpha;
    } roads[] = {{"built-in", false, 255}, {"half floats", true, 255}, {"half floats, translucent", true, 77}};
    // At its own size, reduced by 0.625 to an odd size, and enlarged.
    const std::pair<int, int> sizes[] = {{40, 24}, {25, 15}, {56, 34}};
    for (const Road& road : roads) {
        const fs::path path = dir / (std::string(road.name) + ".mov");
        writeGreys(path, levels, 40, 24, road.alpha);
        for (auto [width, height] : sizes) {
            const auto images = composed(path.string(), every_format(), width, height, road.half_floats);
            ASSERT_EQ(images.size(), std::size(layouts));
            for (std::size_t i = 0; i < images.size(); ++i) {
                const Layout& layout = layouts[i];
                ASSERT_EQ(images[i].size(), levels.size()) << layout.name;
                for (std::size_t frame = 0; frame < levels.size(); ++frame) {
                    const unsigned level = unsigned(levels[frame]);
                    SCOPED_TRACE(std::string(road.name) + ", grey " + std::to_string(level) + " at " +
                                 std::to_string(width) + "x" + std::to_string(height) + " as " + layout.name);
                    av::PixelBuffer& image = *images[i][frame];
                    ASSERT_EQ(image.pixel_format(), layout.format);
                    const std::array<long double, 4> rgba{257.0L * level, 257.0L * level, 257.0L * level, 257.0L * road.alpha};
                    for (Channel c : layout.channels) {
                        const int depth = bits(layout.format);
                        const unsigned want = exact(c, depth, rgba);
                        // Half floats keep 11 significant bits: 16-bit samples are as close as
                        // that, and round to the same 8-bit code.
                        const unsigned slack = depth == 16 && road.half_floats ? want / 2048 + 1 : 0;
                        const auto [gw, gh] = grid(image, c);
                        int wrong = 0;
                        for (int y = 0; y < gh; ++y)
                            for (int x = 0; x < gw; ++x) {
                                const unsigned got = sample(image, c, x, y);
                                const bool ok = (got > want ? got - want : want - got) <= slack &&
                                                (depth < 16 || (got * 255 + 32767) / 65535 == (want * 255 + 32767) / 65535);
                                if (!ok && wrong++ == 0) {
                                    ADD_FAILURE() << "channel " << int(c) << " at " << x << "," << y << ": " << got
                                                  << ", not " << want;
                                }
                            }
                        EXPECT_EQ(wrong, 0) << "channel " << int(c);
                    }
                }
            }
        }
    }
}

// A picture of 16-bit samples that are not multiples of 257, composed at its own size (odd in
// height), comes out as the exact rounding of each sample into every format.
TEST(CompositionLevels, SixteenBitRampRoundsExactlyIntoEveryFormat) {
    TempDir dir;
    VideoSpec v;
    v.encoder = "png";
    v.pix_fmt = "rgb48be";
    v.deep = true;
    v.width = 40;
    v.height = 25;
    v.frames = 2;
    const std::string path = movie(dir, v, "ramp.mov");
    const std::vector<std::uint8_t> pattern = fqc::testing::pattern_rgba16(v, 0);
    const auto source = [&](int x, int y) {
        const std::uint8_t* p = &pattern[(std::size_t(y) * std::size_t(v.width) + std::size_t(x)) * 8];
        return std::array<unsigned, 4>{unsigned(p[0] | (p[1] << 8)), unsigned(p[2] | (p[3] << 8)),
                                       unsigned(p[4] | (p[5] << 8)), 65535u};
    };
    const auto images = composed(path, every_format(), v.width, v.height, false);
    ASSERT_EQ(images.size(), std::size(layouts));
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Layout& layout = layouts[i];
        SCOPED_TRACE(layout.name);
        ASSERT_EQ(images[i].size(), 2u);
        const auto& image = images[i][0];
        if (layout.format != av::pixel_format::bgra && layout.format != av::pixel_format::rgba64_le) {
            EXPECT_EQ(image->ycbcr_matrix(), "ITU_R_709_2");
        }
        for (Channel c : layout.channels) {
            const auto [gw, gh] = grid(*image, c);
            int wrong = 0;
            for (int y = 0; y < gh; ++y)
                for (int x = 0; x < gw; ++x) {
                    const unsigned want = expected(layout.format, c, x, y, v.width, v.height, source);
                    const unsigned got = sample(*image, c, x, y);
                    if (got != want && wrong++ == 0) ADD_FAILURE() << "channel " << int(c) << " at " << x << "," << y
                                                                   << ": " << got << ", not " << want;
                }
            EXPECT_EQ(wrong, 0) << "channel " << int(c);
        }
    }
}

// Every frame of a movie's first video track as it is, in `format`.
std::vector<std::shared_ptr<av::PixelBuffer>> plain(const std::string& movie, av::FourCC format) {
    auto asset = av::Asset::open(movie);
    auto output = std::make_shared<av::TrackOutput>(*asset->tracks(av::MediaType::video).at(0),
                                                    av::VideoOutputSettings{format, "ITU_R_709_2"});
    auto reader = av::AssetReader::create(asset);
    EXPECT_TRUE(reader);
    if (!reader) return {};
    (*reader)->add_output(output);
    EXPECT_TRUE((*reader)->start_reading());
    std::vector<std::shared_ptr<av::PixelBuffer>> frames;
    while (auto frame = output->copy_next_sample_buffer()) frames.push_back(frame->image_buffer);
    return frames;
}

// Flat greys in 10-bit YCbCr keep their codes through the composition, through either
// compositor, at the source's size and scaled: its 16-bit frames hold the exact widening of
// each grey (within half-float precision where it renders half floats), its 8-bit RGB the exact
// narrowing, and its YCbCr the codes the movie holds.
TEST(CompositionLevels, TenBitGreysKeepTheirCodes) {
    TempDir dir;
    const fs::path greys = dir / "greys.mov", path = dir / "greys-prores.mov";
    writeGreys(greys, {0, 16, 64, 128, 200, 235, 255}, 40, 24, 255);
    fqc::testing::run_command("ffmpeg -v error -y -i " + fqc::testing::shell_quoted(greys) +
                              " -vf scale=out_color_matrix=bt709 -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le"
                              " -colorspace bt709 " + fqc::testing::shell_quoted(path));
    const auto codes = plain(path.string(), av::pixel_format::ycbcr422_10);
    ASSERT_EQ(codes.size(), 7u);
    const std::vector<av::FourCC> formats = {av::pixel_format::ycbcr422_10, av::pixel_format::rgba64_le,
                                             av::pixel_format::bgra};
    for (const bool half_floats : {false, true}) {
        for (auto [width, height] : {std::pair{40, 24}, std::pair{30, 18}}) {
            const auto images = composed(path.string(), formats, width, height, half_floats);
            ASSERT_EQ(images.size(), formats.size());
            for (std::size_t i = 0; i < formats.size(); ++i) {
                const Layout& layout = *std::find_if(std::begin(layouts), std::end(layouts),
                                                     [&](const Layout& l) { return l.format == formats[i]; });
                ASSERT_EQ(images[i].size(), codes.size());
                for (std::size_t frame = 0; frame < codes.size(); ++frame) {
                    av::PixelBuffer& image = *images[i][frame];
                    const unsigned luma = sample(*codes[frame], Channel::y, 0, 0);
                    SCOPED_TRACE(std::string(half_floats ? "half floats" : "built-in") + " at " + std::to_string(width) +
                                 "x" + std::to_string(height) + " as " + layout.name + ", luma " + std::to_string(luma));
                    const long double grey = (luma - 64) / 876.0L;
                    for (Channel c : layout.channels) {
                        unsigned want = 0, slack = 0;
                        if (layout.format == av::pixel_format::ycbcr422_10) {
                            want = sample(*codes[frame], c, 0, 0);
                        } else {
                            const int depth = bits(layout.format);
                            want = c == Channel::a ? (1u << depth) - 1 : unsigned(std::lround(grey * ((1 << depth) - 1)));
                            // The conversion from YCbCr is within two steps at 16 bits, and half
                            // floats keep 11 significant bits.
                            if (depth == 16 && c != Channel::a) slack = 2 + (half_floats ? want / 2048 : 0);
                        }
                        const auto [gw, gh] = grid(image, c);
                        int wrong = 0;
                        for (int y = 0; y < gh; ++y)
                            for (int x = 0; x < gw; ++x) {
                                const unsigned got = sample(image, c, x, y);
                                wrong += (got > want ? got - want : want - got) > slack;
                            }
                        EXPECT_EQ(wrong, 0) << "channel " << int(c) << ": " << sample(image, c, 0, 0) << ", not "
                                            << want;
                    }
                }
            }
        }
    }
}

// A decoded frame of `format` whose component c at (x, y) of its own grid holds value(c, x, y).
av::detail::Frame frame_of(AVPixelFormat format, int width, int height,
                           const std::function<unsigned(int, int, int)>& value) {
    av::detail::Frame f(av_frame_alloc());
    f->format = format;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    const bool ycbcr = (d->flags & AV_PIX_FMT_FLAG_RGB) == 0 && d->nb_components >= 3;
    for (int c = 0; c < d->nb_components; ++c) {
        const AVComponentDescriptor& cd = d->comp[c];
        const bool sub = ycbcr && (c == 1 || c == 2);
        const int gw = sub ? -((-width) >> d->log2_chroma_w) : width;
        const int gh = sub ? -((-height) >> d->log2_chroma_h) : height;
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x) {
                std::uint8_t* p = f->data[cd.plane] + std::ptrdiff_t(y) * f->linesize[cd.plane] + x * cd.step + cd.offset;
                const unsigned v = value(c, x, y) << cd.shift;
                if (cd.depth > 8) {
                    p[(d->flags & AV_PIX_FMT_FLAG_BE) ? 1 : 0] = std::uint8_t(v);
                    p[(d->flags & AV_PIX_FMT_FLAG_BE) ? 0 : 1] = std::uint8_t(v >> 8);
                } else {
                    p[0] = std::uint8_t(v);
                }
            }
    }
    return f;
}

// YCbCr deeper than 8 bits, at either range, with and without alpha, becomes 16-bit RGB at full
// scale: each pixel within 0.1 of a 10-bit code of the exact conversion, greys within two 16-bit
// steps, alpha exact.
TEST(ConversionStages, DeepYCbCrWidensToFullScale) {
    struct Case {
        AVPixelFormat format;
        bool full_range;
    } cases[] = {
        {AV_PIX_FMT_YUV422P10LE, false}, {AV_PIX_FMT_YUV420P10LE, true},  {AV_PIX_FMT_P010LE, false},
        {AV_PIX_FMT_YUV444P9LE, true},   {AV_PIX_FMT_YUV444P12LE, false}, {AV_PIX_FMT_YUV444P12LE, true},
        {AV_PIX_FMT_YUVA444P10LE, false}, {AV_PIX_FMT_YUVA422P12LE, true}, {AV_PIX_FMT_YUV444P16LE, false},
    };
    constexpr int width = 128, height = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + (c.full_range ? " full range" : " video range"));
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c.format);
        const int depth = d->comp[0].depth;
        const double top = double((1 << depth) - 1), step = std::ldexp(1.0, depth - 8);
        const bool colour = d->log2_chroma_w == 0 && d->log2_chroma_h == 0;
        // Luma runs over the whole range, row after row; chroma is neutral in the upper half
        // and, where every pixel has its own, random in the lower.
        const auto luma_at = [&](int x, int y) {
            const double lo = c.full_range ? 0 : 16 * step, hi = c.full_range ? top : 235 * step;
            return unsigned(std::lround(lo + (hi - lo) * (y * width + x) / (width * height - 1.0)));
        };
        std::mt19937 random(depth);
        std::vector<unsigned> chroma_values(std::size_t(width) * height * 2);
        for (auto& v : chroma_values) {
            const double lo = c.full_range ? 0 : 16 * step, hi = c.full_range ? top : 240 * step;
            v = unsigned(lo + double(random() % (unsigned(hi - lo) + 1)));
        }
        const auto chroma_at = [&](int component, int x, int y) {
            if (!colour || y < height / 2) return 1u << (depth - 1);
            return chroma_values[(std::size_t(y) * width + std::size_t(x)) * 2 + std::size_t(component - 1)];
        };
        const auto alpha_at = [&](int x, int y) { return unsigned(std::lround(top * (y * width + x) / (width * height - 1.0))); };
        auto f = frame_of(c.format, width, height, [&](int component, int x, int y) {
            return component == 0 ? luma_at(x, y) : component == 3 ? alpha_at(x, y) : chroma_at(component, x, y);
        });
        f->colorspace = AVCOL_SPC_BT709;
        f->color_range = c.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        av::detail::FrameConverter converter;
        auto image = converter.convert(*f, av::pixel_format::rgba64_le, {});
        ASSERT_TRUE(image);
        const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
        double worst_grey = 0, worst_colour = 0;
        int wrong_alpha = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const double luma = c.full_range ? luma_at(x, y) / top : (luma_at(x, y) - 16 * step) / (219 * step);
                const auto difference = [&](int component) {
                    const double v = chroma_at(component, x, y) - double(1 << (depth - 1));
                    return c.full_range ? v / top : v / (224 * step);
                };
                const double cb = difference(1), cr = difference(2);
                const double r = luma + 2 * (1 - kr) * cr, b = luma + 2 * (1 - kb) * cb, g = (luma - kr * r - kb * b) / kg;
                const double rgb[3] = {r, g, b};
                for (int k = 0; k < 3; ++k) {
                    const double want = std::clamp(rgb[k], 0.0, 1.0) * 65535;
                    const double error = std::abs(sample(**image, Channel(k), x, y) - want);
                    (cb == 0 && cr == 0 ? worst_grey : worst_colour) = std::max(cb == 0 && cr == 0 ? worst_grey : worst_colour, error);
                }
                const unsigned alpha = sample(**image, Channel::a, x, y);
                const unsigned want_alpha = d->nb_components == 4 ? unsigned(std::lround(alpha_at(x, y) / top * 65535)) : 65535;
                if (alpha != want_alpha && wrong_alpha++ == 0) ADD_FAILURE() << "alpha " << alpha << ", not " << want_alpha;
            }
        EXPECT_LE(worst_grey, 2.0);
        EXPECT_LE(worst_colour, 6.0);
        EXPECT_EQ(wrong_alpha, 0);
    }
}

// Full-range YCbCr, 8 bits and deeper, reaches every YCbCr output at video range, at its own
// size and in its own matrix: greys keep their level and chroma stays neutral.
TEST(ConversionStages, FullRangeYCbCrReachesVideoRange) {
    const AVPixelFormat sources[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                     AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P12LE};
    constexpr int width = 64, height = 32;
    for (AVPixelFormat format : sources) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        const int depth = d->comp[0].depth;
        const unsigned top = (1u << depth) - 1;
        // Luma over the whole range, one level per row.
        const auto level = [&](int y) { return unsigned(std::lround(double(top) * y / (height - 1))); };
        auto f = frame_of(format, width, height,
                          [&](int component, int, int y) { return component == 0 ? level(y) : 1u << (depth - 1); });
        f->colorspace = AVCOL_SPC_BT709;
        f->color_range = AVCOL_RANGE_JPEG;
        for (const Layout& layout : layouts) {
            if (layout.channels.front() != Channel::y) continue;
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " as " + layout.name);
            av::detail::FrameConverter converter;
            auto image = converter.convert(*f, layout.format, {}, AVCOL_SPC_BT709);
            ASSERT_TRUE(image);
            for (Channel c : {Channel::y, Channel::cb, Channel::cr}) {
                const auto [gw, gh] = grid(**image, c);
                int wrong = 0;
                for (int y = 0; y < gh; ++y)
                    for (int x = 0; x < gw; ++x) {
                        // A chroma row of 4:2:0 lies between two luma rows; only luma is checked
                        // row by row.
                        const long double grey = level(c == Channel::y ? y : 0) / (long double)top * 65535;
                        const unsigned want = exact(c, bits(layout.format), {grey, grey, grey, 65535});
                        const unsigned got = sample(**image, c, x, y);
                        if ((got > want ? got - want : want - got) > 1 && wrong++ == 0) {
                            ADD_FAILURE() << "channel " << int(c) << " at " << x << "," << y << ": " << got << ", not " << want;
                        }
                    }
                EXPECT_EQ(wrong, 0) << "channel " << int(c);
            }
        }
    }
}

// RGB and grey deeper than 8 bits are widened to 16 bits exactly and narrowed from there into
// 8-bit RGB and YCbCr with exact rounding.
TEST(ConversionStages, DeepRgbAndGreyRoundExactly) {
    const AVPixelFormat sources[] = {AV_PIX_FMT_RGB48LE, AV_PIX_FMT_GBRP10LE, AV_PIX_FMT_GBRAP12LE,
                                     AV_PIX_FMT_GRAY16BE, AV_PIX_FMT_GRAY10LE, AV_PIX_FMT_GRAY12LE};
    constexpr int width = 96, height = 48;
    for (AVPixelFormat format : sources) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
        const int depth = d->comp[0].depth;
        const unsigned top = (1u << depth) - 1;
        // Every component a different ramp over the whole range.
        const auto value = [&](int component, int x, int y) {
            return unsigned((std::uint64_t(y * width + x) * (component + 1) * 7919) % (top + 1));
        };
        auto f = frame_of(format, width, height, value);
        const bool grey = d->nb_components < 3;
        const auto widened = [&](int x, int y) {
            std::array<unsigned, 4> rgba{};
            for (int k = 0; k < 3; ++k) {
                const int component = grey ? 0 : k;
                rgba[std::size_t(k)] = unsigned((std::uint64_t(value(component, x, y)) * 65535 + top / 2) / top);
            }
            rgba[3] = d->nb_components == 4 ? unsigned((std::uint64_t(value(3, x, y)) * 65535 + top / 2) / top) : 65535;
            return rgba;
        };
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(std::string(av_get_pix_fmt_name(format)) + " as " + layout.name);
            av::detail::FrameConverter converter;
            auto image = converter.convert(*f, layout.format, {}, AVCOL_SPC_BT709);
            ASSERT_TRUE(image);
            for (Channel c : layout.channels) {
                const auto [gw, gh] = grid(**image, c);
                int wrong = 0;
                for (int y = 0; y < gh; ++y)
                    for (int x = 0; x < gw; ++x) {
                        const unsigned want = expected(layout.format, c, x, y, width, height, widened);
                        const unsigned got = sample(**image, c, x, y);
                        if (got != want && wrong++ == 0) ADD_FAILURE() << "channel " << int(c) << " at " << x << "," << y
                                                                       << ": " << got << ", not " << want;
                    }
                EXPECT_EQ(wrong, 0) << "channel " << int(c);
            }
        }
    }
}

}  // namespace
