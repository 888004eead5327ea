#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <array>

#include "framequill_export/export_testing.hpp"
#include "framequill_dxv_packet/framequill_dxv_packet.h"
#include "hap/hap.h"
#include "framequill_export/block_lanes.hpp"
#include "framequill_export/packets.hpp"

namespace fqc::packets {
namespace {

using namespace testing;

std::array<std::uint8_t, 64> uniform(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::array<std::uint8_t, 64> px{};
    for (int j = 0; j < 16; ++j) {
        px[4 * j] = r;
        px[4 * j + 1] = g;
        px[4 * j + 2] = b;
        px[4 * j + 3] = 200;
    }
    return px;
}

unsigned color0(const Block& b) { return b[0] | b[1] << 8; }
unsigned color1(const Block& b) { return b[2] | b[3] << 8; }

TEST(Bc1, UniformBlocksKeepFourColourModeWithTheirOwnColourAsColor1) {
    struct Case {
        std::uint8_t r, g, b;
        unsigned c0, c1;
    } cases[] = {
        {0, 0, 0, 1, 0},
        {255, 255, 255, 0xFFFF, 0xFFFE},
        {255, 0, 0, 0xF801, 0xF800},
        {100, 150, 200, 0x64B8 + 1, 0x64B8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
        const auto px = uniform(c.r, c.g, c.b);
        const Block block = bc1(px);
        EXPECT_EQ(color0(block), c.c0);
        EXPECT_EQ(color1(block), c.c1);
        EXPECT_GT(color0(block), color1(block));
        std::uint8_t out[64];
        decode_bc1(block.data(), out);
        for (int j = 0; j < 16; ++j)
            for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out[4 * j + ch], px[4 * j + ch], 4);
    }
}

TEST(Bc1, TwoColourBlockIsExactAndIgnoresTheFourthByte) {
    std::array<std::uint8_t, 64> px{};
    for (int j = 0; j < 16; ++j) {
        const std::uint8_t v = j % 3 ? 255 : 0;
        px[4 * j] = px[4 * j + 1] = px[4 * j + 2] = v;
        px[4 * j + 3] = static_cast<std::uint8_t>(j * 17);
    }
    const Block block = bc1(px);
    EXPECT_EQ(color0(block), 0xFFFFu);
    EXPECT_EQ(color1(block), 0u);
    std::uint8_t out[64];
    decode_bc1(block.data(), out);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(out[4 * j], px[4 * j]) << j;
    auto opaque = px;
    for (int j = 0; j < 16; ++j) opaque[4 * j + 3] = 255;
    EXPECT_EQ(bc1(opaque), block);
}

TEST(Bc4, UniformTwoValueAndRampBlocks) {
    std::array<std::uint8_t, 16> values;
    values.fill(77);
    EXPECT_EQ(bc4(values), (Block{77, 77, 0, 0, 0, 0, 0, 0}));

    for (int j = 0; j < 16; ++j) values[j] = j % 2 ? 10 : 250;
    Block block = bc4(values);
    EXPECT_EQ(block[0], 250);
    EXPECT_EQ(block[1], 10);
    std::uint8_t out[16];
    decode_bc4(block.data(), out);
    EXPECT_TRUE(std::equal(out, out + 16, values.begin()));

    for (int j = 0; j < 16; ++j) values[j] = static_cast<std::uint8_t>(j * 7);
    block = bc4(values);
    decode_bc4(block.data(), out);
    EXPECT_EQ(block[0], 105);
    EXPECT_EQ(block[1], 0);
    for (int j = 0; j < 16; ++j) EXPECT_NEAR(out[j], values[j], 8) << j;
}

TEST(EncodeBlocks, RefusesSizesAndCodesItCannotWrite) {
    struct Case {
        const char* code;
        std::uint32_t w, h;
        std::size_t bytes;
        const char* message;
    } cases[] = {
        {"Hap1", 0, 8, 0, "HAP/DXV require width and height divisible by four"},
        {"Hap1", 6, 8, 6 * 8 * 4, "HAP/DXV require width and height divisible by four"},
        {"HapM", 8, 10, 8 * 10 * 4, "HAP/DXV require width and height divisible by four"},
        {"Hap5", 8, 8, 8 * 8 * 4 - 1, "HAP/DXV require width and height divisible by four"},
        {"DXD3", 12, 8, 12 * 8 * 4, "DXV requires width divisible by sixteen and height at least eight"},
        {"DXD3", 16, 4, 16 * 4 * 4, "DXV requires width divisible by sixteen and height at least eight"},
        {"Hap7", 8, 8, 8 * 8 * 4, "Unsupported HAP/DXV codec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << " " << c.w << "x" << c.h);
        const Bytes frame(c.bytes, 0);
        const auto r = encode_blocks(c.code, frame, c.w, c.h, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(EncodeBlocks, DxvPacketsCarryTheirHeaderAndDecodeThroughTheSdkToTheSameBlocks) {
    struct Case {
        std::uint32_t w, h;
        bool alpha;
        Bytes header;
        std::uint32_t kind;
    } cases[] = {
        {16, 8, false, {0x31, 0x54, 0x58, 0x44, 4, 0, 1, 0, 0x40, 0, 0, 0}, FRAMEQUILL_DXV_TEXTURE_DXT1},
        {16, 8, true, {0x35, 0x54, 0x58, 0x44, 4, 0, 1, 0, 0x80, 0, 0, 0}, FRAMEQUILL_DXV_TEXTURE_DXT5},
        {64, 40, true, {0x35, 0x54, 0x58, 0x44, 4, 0, 1, 0, 0x00, 0x0A, 0, 0}, FRAMEQUILL_DXV_TEXTURE_DXT5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " alpha " << c.alpha);
        const auto packet = encode_blocks("DXD3", test_frame(c.w, c.h, 1), c.w, c.h, c.alpha);
        ASSERT_TRUE(packet.has_value());
        const std::size_t payload = (c.w / 4) * (c.h / 4) * (c.alpha ? 16 : 8);
        ASSERT_EQ(packet->size(), 12 + payload);
        EXPECT_EQ(Bytes(packet->begin(), packet->begin() + 12), c.header);
        Bytes out(payload);
        std::uint32_t kind = 0;
        std::size_t len = 0;
        ASSERT_EQ(framequill_dxv_decode_packet(packet->data(), packet->size(), c.w, c.h, out.data(), out.size(), &kind,
                                               &len),
                  FRAMEQUILL_DXV_OK);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(out, Bytes(packet->begin() + 12, packet->end()));
    }
}

TEST(EncodeBlocks, TransparentDxvAlphaFrameDecodesToBlackWhateverItsColour) {
    Bytes frame = test_frame(32, 8, 2);
    for (std::size_t i = 3; i < frame.size(); i += 4) frame[i] = 0;
    const auto packet = encode_blocks("DXD3", frame, 32, 8, true);
    ASSERT_TRUE(packet.has_value());
    const Bytes blocks(packet->begin() + 12, packet->end());
    for (const std::uint8_t v : picture(Kind::bc3, blocks, 32, 8)) EXPECT_EQ(v, 0);
}

TEST(EncodeBlocks, DxvAlphaPremultipliesColourWithRounding) {
    Bytes frame(16 * 8 * 4);
    for (std::size_t p = 0; p < 16 * 8; ++p) {
        frame[4 * p] = 255;
        frame[4 * p + 1] = 100;
        frame[4 * p + 2] = 0;
        frame[4 * p + 3] = 128;
    }
    const auto packet = encode_blocks("DXD3", frame, 16, 8, true);
    ASSERT_TRUE(packet.has_value());
    const Bytes rgba = picture(Kind::bc3, Bytes(packet->begin() + 12, packet->end()), 16, 8);
    // (255 * 128 + 127) / 255 = 128 and (100 * 128 + 127) / 255 = 50, within the 565 step.
    EXPECT_NEAR(rgba[0], 128, 4);
    EXPECT_NEAR(rgba[1], 50, 2);
    EXPECT_EQ(rgba[2], 0);
    EXPECT_EQ(rgba[3], 128);
}

struct HapTexture {
    unsigned int result;
    Bytes data;
    unsigned int format = 0;
};

HapTexture hap_texture(const Bytes& frame, unsigned int index) {
    HapTexture t;
    t.data.resize(1 << 20);
    size_t used = 0;
    t.result = HapDecode(frame.data(), frame.size(), index, nullptr, nullptr, t.data.data(), t.data.size(), &used,
                         &t.format);
    t.data.resize(t.result == HAP_RESULT_OK ? used : 0);
    return t;
}

TEST(EncodeBlocks, HapCodesChooseTheirTexturesWhateverTheAlphaSwitch) {
    const int w = 32, h = 16, blocks = (w / 4) * (h / 4);
    const Bytes frame = test_frame(w, h, 3);
    struct Case {
        const char* code;
        unsigned int count, format, bytes;
    } cases[] = {
        {"Hap1", 1, HAP_FORMAT_RGB_DXT1, 8},
        {"Hap5", 1, HAP_FORMAT_RGBA_DXT5, 16},
        {"HapY", 1, HAP_FORMAT_YCOCG_DXT5, 16},
        {"HapM", 2, HAP_FORMAT_YCOCG_DXT5, 16},
    };
    for (const auto& c : cases)
        for (const bool alpha : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.code << " alpha " << alpha);
            const auto sample = encode_blocks(c.code, frame, w, h, alpha);
            ASSERT_TRUE(sample.has_value());
            unsigned int count = 0;
            ASSERT_EQ(HapGetFrameTextureCount(sample->data(), sample->size(), &count), HAP_RESULT_OK);
            EXPECT_EQ(count, c.count);
            const HapTexture colour = hap_texture(*sample, 0);
            ASSERT_EQ(colour.result, HAP_RESULT_OK);
            EXPECT_EQ(colour.format, c.format);
            EXPECT_EQ(colour.data.size(), std::size_t(blocks) * c.bytes);
            if (c.count == 2) {
                const HapTexture a = hap_texture(*sample, 1);
                ASSERT_EQ(a.result, HAP_RESULT_OK);
                EXPECT_EQ(a.format, unsigned{HAP_FORMAT_A_RGTC1});
                ASSERT_EQ(a.data.size(), std::size_t(blocks) * 8);
                const Bytes rgba = picture(Kind::ycocg, colour.data, w, h, &a.data);
                for (std::size_t i = 3; i < rgba.size(); i += 4) EXPECT_NEAR(rgba[i], frame[i], 3) << i;
            }
            EXPECT_EQ(*sample, *encode_blocks(c.code, frame, w, h, !alpha)) << "the switch changed the frame";
        }
}

TEST(EncodeBlocks, ScaledYcocgPicksTheScaleFromTheBlocksChroma) {
    // Left block: grey with little chroma (scale 4); right block: saturated red beside blue (scale 1).
    Bytes frame(8 * 4 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            std::uint8_t* p = frame.data() + 4 * (y * 8 + x);
            if (x < 4) {
                p[0] = 120 + x;
                p[1] = 128;
                p[2] = 130;
            } else {
                p[0] = x % 2 ? 255 : 0;
                p[2] = x % 2 ? 0 : 255;
            }
            p[3] = 255;
        }
    const auto sample = encode_blocks("HapY", frame, 8, 4, false);
    ASSERT_TRUE(sample.has_value());
    const HapTexture t = hap_texture(*sample, 0);
    ASSERT_EQ(t.data.size(), 32u);
    std::uint8_t px[64];
    decode_bc1(t.data.data() + 8, px);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(px[4 * j + 2], 24) << j;
    decode_bc1(t.data.data() + 24, px);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(px[4 * j + 2], 0) << j;
    const Bytes rgba = picture(Kind::ycocg, t.data, 8, 4);
    EXPECT_LE(max_difference(rgba, frame, false), 12);
}

TEST(EncodeBlocks, PicturesStayCloseToTheSourceAndRepeatByteForByte) {
    const int w = 64, h = 32;
    const Bytes frame = test_frame(w, h, 4);
    struct Case {
        const char* code;
        Kind kind;
        int colour_tolerance;
    } cases[] = {{"Hap1", Kind::bc1, 12}, {"Hap5", Kind::bc3, 12}, {"HapY", Kind::ycocg, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto sample = encode_blocks(c.code, frame, w, h, false);
        ASSERT_TRUE(sample.has_value());
        EXPECT_EQ(*sample, *encode_blocks(c.code, frame, w, h, false));
        const Bytes rgba = picture(c.kind, hap_texture(*sample, 0).data, w, h);
        EXPECT_LE(max_difference(rgba, frame, false), c.colour_tolerance);
        if (c.kind == Kind::bc3) {
            for (std::size_t i = 3; i < rgba.size(); i += 4) EXPECT_NEAR(rgba[i], frame[i], 3) << i;
        }
    }
}

TEST(EncodeBlocks, TheAvx2BuildGivesTheSameBytes) {
    if (!lanes::has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
    // 52 blocks across, so groups of eight lanes straddle rows and the last one is partial;
    // white and black flats (equal endpoints at both ends of 565), full-range noise with
    // transparent pixels, and the smooth test picture.
    const int w = 208, h = 36;
    Bytes frame = test_frame(w, h, 9);
    std::uint32_t state = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* px = frame.data() + 4 * (y * w + x);
            if (x < 8) std::fill(px, px + 4, x < 4 ? 255 : 0);
            if (x >= 8 && x < 48)
                for (int c = 0; c < 4; ++c) px[c] = static_cast<std::uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        }
    for (const char* code : {"Hap1", "Hap5", "HapY", "HapM", "DXD3"})
        for (const bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(code) + (alpha ? " alpha" : ""));
            const auto baseline = encode_blocks_with(base::block_kernels, code, frame, w, h, alpha);
            ASSERT_TRUE(baseline.has_value());
            EXPECT_EQ(*baseline, *encode_blocks_with(avx2::block_kernels, code, frame, w, h, alpha));
        }
}

TEST(EncodeBlocks, FramesEncodedFromParallelTasksKeepTheirBytes) {
    // A task waiting in its frame's parallel loop may run another frame's task on its thread;
    // the frames must still not share scratch space.
    struct Frame {
        const char* code;
        int w, h;
        Bytes rgba, expected;
    };
    std::vector<Frame> frames;
    for (const char* code : {"Hap1", "HapM", "DXD3"})
        for (const int size : {64, 512}) frames.push_back({code, size, size / 2, test_frame(size, size / 2, size), {}});
    for (Frame& f : frames) f.expected = *encode_blocks(f.code, f.rgba, f.w, f.h, true);
    std::vector<Bytes> got(32 * frames.size());
    tbb::parallel_for(std::size_t{0}, got.size(), [&](std::size_t i) {
        const Frame& f = frames[i % frames.size()];
        got[i] = *encode_blocks(f.code, f.rgba, f.w, f.h, true);
    });
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], frames[i % frames.size()].expected) << i;
}

}  // namespace
}  // namespace fqc::packets
