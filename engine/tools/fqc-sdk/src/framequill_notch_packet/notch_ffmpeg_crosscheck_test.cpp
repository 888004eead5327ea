#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "framequill_notch_packet/notch_blocks.hpp"
#include "framequill_notch_packet/notch_encoder.hpp"
#include "framequill_notch_packet/notch_packet_testing.hpp"
#include "testing/quality.hpp"

namespace fqc::notch {
namespace {

using namespace testing;

// The Y, Cb, Cr and alpha planes (12-bit) that libavcodec's own NotchLC decoder shows.
struct Picture {
    std::vector<std::uint16_t> plane[4];
};

std::optional<Picture> ffmpeg_decode(const Bytes& packet, int w, int h) {
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_NOTCHLC);
    if (!codec) return std::nullopt;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = w;
    ctx->height = h;
    ctx->thread_count = 1;
    std::optional<Picture> picture;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(pkt, static_cast<int>(packet.size())) == 0) {
        std::memcpy(pkt->data, packet.data(), packet.size());
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0 &&
            frame->format == AV_PIX_FMT_YUVA444P12 && frame->width == w && frame->height == h) {
            picture.emplace();
            for (int p = 0; p < 4; ++p)
                for (int y = 0; y < h; ++y) {
                    const auto* row = reinterpret_cast<const std::uint16_t*>(frame->data[p] + y * frame->linesize[p]);
                    picture->plane[p].insert(picture->plane[p].end(), row, row + w);
                }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return picture;
}

std::optional<Picture> decode_ours(const Samples& frame, std::uint32_t w, std::uint32_t h) {
    auto packet = encode_notch(frame, w, h);
    EXPECT_TRUE(packet.has_value());
    return packet ? ffmpeg_decode(*packet, w, h) : std::nullopt;
}

#define SKIP_WITHOUT_DECODER()                                                              \
    if (!avcodec_find_decoder(AV_CODEC_ID_NOTCHLC)) GTEST_SKIP() << "libavcodec has no NotchLC decoder"

bool near_half(double v) { return std::abs(v - std::floor(v) - 0.5) < 1e-3; }

// Every 4x4 tile one random colour: each tile is a flat luma block and a flat chroma
// sub-block, so the decoded picture is exact wherever a block or sub-block lands.
Samples tile_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    const Samples colours = noise_frame(w / 4, h / 4, seed);
    Samples frame(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                frame[(std::size_t{y} * w + x) * 4 + c] = colours[(std::size_t{y / 4} * (w / 4) + x / 4) * 4 + c];
    return frame;
}

void expect_exact_tiles(const Samples& frame, const Picture& picture, std::size_t pixels) {
    int mismatches = 0;
    for (std::size_t i = 0; i < pixels && mismatches < 10; ++i) {
        const Ycc ref = reference_ycc(frame, i);
        const double wanted[3] = {ref.y, ref.cb / 16.0, ref.cr / 16.0};
        for (int c = 0; c < 3; ++c) {
            if (near_half(wanted[c])) continue;
            const int rounded = static_cast<int>(std::round(wanted[c]));
            const int expected = c == 0 ? std::clamp(rounded, 0, 4095) : expand_endpoint(std::clamp(rounded, 0, 255));
            if (picture.plane[c][i] != expected) {
                ADD_FAILURE() << "pixel " << i << " plane " << c << ": " << picture.plane[c][i] << " != " << expected;
                ++mismatches;
            }
        }
    }
}

TEST(NotchFfmpegCrossCheck, FlatTilesDecodeExactlyAtEverySize) {
    SKIP_WITHOUT_DECODER();
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{4, 4}, {16, 16}, {20, 8}, {36, 12}, {64, 48}, {100, 60}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        const Samples frame = tile_frame(w, h, w * 1000 + h);
        const auto picture = decode_ours(frame, w, h);
        ASSERT_TRUE(picture.has_value()) << "libavcodec refused the packet";
        expect_exact_tiles(frame, *picture, std::size_t{w} * h);
        EXPECT_TRUE(std::all_of(picture->plane[3].begin(), picture->plane[3].end(), [](auto a) { return a == 4095; }));
    }
}

TEST(NotchFfmpegCrossCheck, PrimaryAndExtremeColoursDecodeExactly) {
    SKIP_WITHOUT_DECODER();
    const Rgba16 colours[] = {{0, 0, 0, 0},         {65535, 65535, 65535, 65535}, {65535, 0, 0, 1},
                              {0, 65535, 0, 65535}, {0, 0, 65535, 0},             {65535, 65535, 0, 7},
                              {0, 65535, 65535, 9}, {32768, 32768, 32768, 0},     {1234, 40000, 65000, 3}};
    for (const Rgba16& colour : colours) {
        SCOPED_TRACE(::testing::Message() << colour.r << "," << colour.g << "," << colour.b);
        const Samples frame = flat_frame(24, 20, colour);
        const auto picture = decode_ours(frame, 24, 20);
        ASSERT_TRUE(picture.has_value()) << "libavcodec refused the packet";
        expect_exact_tiles(frame, *picture, 24 * 20);
        EXPECT_TRUE(std::all_of(picture->plane[3].begin(), picture->plane[3].end(), [](auto a) { return a == 4095; }));
    }
}

// Ramps along one axis keep each sub-block's chroma on a line, so every pixel is within a
// sixth of its sub-block's range plus the 8-bit endpoint error (at most 8.5 + 15 from the
// expansion, and 1 for the decoder's truncation); luma within half a level step.
void expect_ramp_within_precision(const Samples& frame, const Picture& picture, std::uint32_t w, std::uint32_t h) {
    auto ref_at = [&](std::uint32_t x, std::uint32_t y) {
        return reference_ycc(frame, std::size_t{std::min(y, h - 1)} * w + std::min(x, w - 1));
    };
    int failures = 0;
    for (std::uint32_t y = 0; y < h && failures < 10; ++y)
        for (std::uint32_t x = 0; x < w && failures < 10; ++x) {
            double lo[3] = {1e9, 1e9, 1e9}, hi[3] = {-1e9, -1e9, -1e9};
            for (std::uint32_t j = 0; j < 16; ++j) {
                const Ycc r = ref_at(x / 4 * 4 + j % 4, y / 4 * 4 + j / 4);
                const double v[3] = {r.y, r.cb, r.cr};
                for (int c = 0; c < 3; ++c) lo[c] = std::min(lo[c], v[c]), hi[c] = std::max(hi[c], v[c]);
            }
            const Ycc r = ref_at(x, y);
            const double ref[3] = {r.y, r.cb, r.cr};
            const double tolerance[3] = {1.5 + (hi[0] - lo[0] + 1) / 30.0, 25.5 + (hi[1] - lo[1]) / 6.0,
                                         25.5 + (hi[2] - lo[2]) / 6.0};
            for (int c = 0; c < 3; ++c) {
                const double error = std::abs(picture.plane[c][std::size_t{y} * w + x] - ref[c]);
                if (error > tolerance[c]) {
                    ADD_FAILURE() << "(" << x << "," << y << ") plane " << c << " off by " << error << " > "
                                  << tolerance[c];
                    ++failures;
                }
            }
        }
}

Samples ramp_frame(std::uint32_t w, std::uint32_t h, bool along_x) {
    Samples frame(std::size_t{w} * h * 4);
    const std::uint32_t n = along_x ? w : h;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const double f = double(along_x ? x : y) / double(n > 1 ? n - 1 : 1);
            std::uint16_t* px = &frame[(std::size_t{y} * w + x) * 4];
            px[0] = static_cast<std::uint16_t>(65535 * f);
            px[1] = static_cast<std::uint16_t>(65535 * (1 - f));
            px[2] = static_cast<std::uint16_t>(40000 * f * f + 5000);
            px[3] = static_cast<std::uint16_t>(x * 997 + y);
        }
    return frame;
}

TEST(NotchFfmpegCrossCheck, RampsStayWithinCodingPrecision) {
    SKIP_WITHOUT_DECODER();
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{16, 16}, {20, 8}, {36, 12}, {96, 40}, {4, 64}};
    for (const auto& [w, h] : sizes)
        for (bool along_x : {true, false}) {
            SCOPED_TRACE(::testing::Message() << w << "x" << h << (along_x ? " along x" : " along y"));
            const Samples frame = ramp_frame(w, h, along_x);
            const auto picture = decode_ours(frame, w, h);
            ASSERT_TRUE(picture.has_value()) << "libavcodec refused the packet";
            expect_ramp_within_precision(frame, *picture, w, h);
        }
}

// Noise, whose payload LZ4 cannot shrink: the picture must still show the frame's block extremes.
TEST(NotchFfmpegCrossCheck, NoiseFrameKeepsEveryBlocksExtremes) {
    SKIP_WITHOUT_DECODER();
    const std::uint32_t w = 64, h = 32;
    const Samples frame = noise_frame(w, h, 8);
    const auto picture = decode_ours(frame, w, h);
    ASSERT_TRUE(picture.has_value()) << "libavcodec refused the packet";
    for (std::uint32_t by = 0; by < h; by += 4)
        for (std::uint32_t bx = 0; bx < w; bx += 4) {
            int ref_lo = 4095, ref_hi = 0, dec_lo = 4095, dec_hi = 0;
            for (std::uint32_t j = 0; j < 16; ++j) {
                const std::size_t i = std::size_t{by + j / 4} * w + bx + j % 4;
                const int ref = std::clamp(static_cast<int>(std::round(reference_ycc(frame, i).y)), 0, 4095);
                ref_lo = std::min(ref_lo, ref), ref_hi = std::max(ref_hi, ref);
                dec_lo = std::min<int>(dec_lo, picture->plane[0][i]), dec_hi = std::max<int>(dec_hi, picture->plane[0][i]);
            }
            EXPECT_NEAR(dec_lo, ref_lo, 1) << "block at " << bx << "," << by;
            EXPECT_NEAR(dec_hi, ref_hi, 1) << "block at " << bx << "," << by;
        }
}

// FFmpeg tags NotchLC's planes as RGB, so they are held against our BT.709 conversion of
// the source (12-bit luma, chroma on the same scale) with a quality floor per plane.
TEST(NotchFfmpegCrossCheck, SmoothPictureKeepsAQualityFloorInEveryPlane) {
    SKIP_WITHOUT_DECODER();
    const std::uint32_t w = 96, h = 64;
    Samples frame = gradient_frame(w, h);
    // A disc with hard edges on top of the gradients.
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const int dx = int(x) - 40, dy = int(y) - 30;
            if (dx * dx + dy * dy > 18 * 18) continue;
            std::uint16_t* p = frame.data() + (std::size_t{y} * w + x) * 4;
            p[0] = 60000, p[1] = 12000, p[2] = 30000;
        }
    const auto picture = decode_ours(frame, w, h);
    ASSERT_TRUE(picture.has_value()) << "libavcodec refused the packet";
    std::vector<double> reference[3];
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        const Ycc ref = reference_ycc(frame, i);
        reference[0].push_back(ref.y);
        reference[1].push_back(ref.cb);
        reference[2].push_back(ref.cr);
    }
    const double floors[3] = {55, 42, 37};  // dB: luma is coded at 12 bits, chroma at 8
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        EXPECT_GE(fqc::testing::psnr(picture->plane[c], reference[c], 4095.0, 1, 1), floors[c]);
    }
}

}  // namespace
}  // namespace fqc::notch
