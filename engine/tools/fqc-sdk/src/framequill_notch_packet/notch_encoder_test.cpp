#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <limits>

#include "framequill_codec/lz4_block.hpp"
#include "framequill_notch_packet/notch_encoder.hpp"
#include "framequill_notch_packet/notch_lanes.hpp"
#include "framequill_notch_packet/notch_layout.hpp"
#include "framequill_notch_packet/notch_packet_testing.hpp"

namespace fqc::notch {
namespace {

using namespace testing;

constexpr const char* dimensions_message = "Native NotchLC requires dimensions divisible by four";

Bytes encode(const Samples& frame, std::uint32_t w, std::uint32_t h) {
    auto packet = encode_notch(frame, w, h);
    EXPECT_TRUE(packet.has_value()) << (packet ? "" : packet.error().message);
    return packet ? *packet : Bytes{};
}

Bytes payload_of(const Bytes& packet) {
    auto unpacked = unpack(packet);
    EXPECT_TRUE(unpacked.has_value()) << "packet does not unpack";
    return unpacked ? unpacked->payload : Bytes{};
}

TEST(NotchEncoder, SixteenBySixteenFrameHasTheDocumentedLayout) {
    const Bytes packet = encode(gradient_frame(16, 16), 16, 16);
    ASSERT_GE(packet.size(), 16u);
    EXPECT_EQ((Bytes{packet.begin(), packet.begin() + 4}), (Bytes{0x31, 0x43, 0x4C, 0x4E}));
    EXPECT_EQ(le32(packet, 4), 384u);
    EXPECT_EQ(le32(packet, 8), packet.size() - 16);

    const Bytes payload = payload_of(packet);
    ASSERT_EQ(payload.size(), 384u);
    const std::uint32_t header[10] = {16, 16, 14, 15, 31, 31, 128, 33, 1, 384};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(le32(payload, 4 * i), header[i]) << "header word " << i;
    for (std::uint32_t r = 0; r < 4; ++r) EXPECT_EQ(le32(payload, 40 + 4 * r), 32 * r) << "row offset " << r;
    EXPECT_EQ(le32(payload, 56), 0u);
    EXPECT_EQ((Bytes{payload.begin() + 124, payload.begin() + 128}), (Bytes{0, 0, 1, 0}));
    for (int k = 0; k < 16; ++k) EXPECT_EQ(le32(payload, 60 + 4 * k) >> 24, 0xFFu) << "control word " << k;
}

TEST(NotchEncoder, PayloadSizeAndTablesFollowTheFrameShape) {
    struct Case {
        std::uint32_t w, h;
        std::uint32_t payload_bytes, chroma_blocks, luma_blocks;
    };
    const Case cases[] = {
        {4, 4, 192, 1, 1},      // one luma block inside one chroma block
        {20, 8, 440, 2, 10},    // chroma blocks past the right and bottom edges
        {32, 36, 1756, 6, 72},  // 36 rows need a third chroma row
        {64, 16, 1368, 4, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
        const Bytes payload = payload_of(encode(noise_frame(c.w, c.h, 5), c.w, c.h));
        ASSERT_EQ(payload.size(), c.payload_bytes);
        const std::uint32_t uv_table = 40 + c.h, uv_data = uv_table + 4 * c.chroma_blocks + 4 * c.luma_blocks;
        EXPECT_EQ(le32(payload, 8), uv_table / 4);
        EXPECT_EQ(le32(payload, 12), uv_table / 4 + c.chroma_blocks);
        EXPECT_EQ(le32(payload, 16), uv_data / 4);
        EXPECT_EQ(le32(payload, 20), uv_data / 4);
        EXPECT_EQ(le32(payload, 24), 8 * c.luma_blocks);
        EXPECT_EQ(le32(payload, 28), 33 * c.chroma_blocks);
        EXPECT_EQ(le32(payload, 36), c.payload_bytes);
        for (std::uint32_t r = 0; r < c.h / 4; ++r) EXPECT_EQ(le32(payload, 40 + 4 * r), r * 2 * c.w);
        for (std::uint32_t m = 0; m < c.chroma_blocks; ++m) {
            EXPECT_EQ(le32(payload, uv_table + 4 * m), 33 * m);
            EXPECT_EQ(le32(payload, uv_data + 132 * m), 0x00010000u) << "chroma record " << m;
        }
    }
}

TEST(NotchEncoder, RefusesDimensionsAndSampleCountsThatDoNotFit) {
    struct Case {
        std::uint32_t w, h;
        std::size_t samples;
    };
    const Case cases[] = {
        {0, 16, 0}, {16, 0, 0}, {18, 16, 18 * 16 * 4}, {16, 6, 16 * 6 * 4}, {2, 2, 16},
        {16, 16, 16 * 16 * 4 - 1}, {16, 16, 16 * 16 * 4 + 4}, {16, 16, 16 * 16 * 3},
        // W x H x 4 wraps a 32-bit product: the sample count must not be mistaken for it.
        {65536, 16384, 0},
    };
    for (const Case& c : cases) {
        const Samples frame(c.samples, 0);
        const auto packet = encode_notch(frame, c.w, c.h);
        ASSERT_FALSE(packet.has_value()) << c.w << "x" << c.h << " with " << c.samples;
        EXPECT_EQ(packet.error().message, dimensions_message);
    }
}

TEST(NotchEncoder, RefusesFramesWhosePayloadOverflowsThePacketFields) {
    const auto layout = layout_for(65536, 65536);
    ASSERT_FALSE(layout.has_value());
    EXPECT_EQ(layout.error().message, "Native NotchLC frame is too large");
    const auto largest = layout_for(4, 0xFFFFFFFCu);
    ASSERT_FALSE(largest.has_value());
    const auto fits = layout_for(16384, 16384);
    ASSERT_TRUE(fits.has_value());
    EXPECT_LE(fits->payload_bytes, std::numeric_limits<std::uint32_t>::max());
}

// The right 12 columns and bottom 8 rows of the 20x8 frame's second chroma block repeat its
// last column and row: a 32x16 frame padded that way by hand must code the same chroma.
TEST(NotchEncoder, EdgeChromaBlocksRepeatTheLastColumnAndRow) {
    const std::uint32_t w = 20, h = 8, pw = 32, ph = 16;
    const Samples frame = noise_frame(w, h, 11);
    Samples padded(std::size_t{pw} * ph * 4);
    for (std::uint32_t y = 0; y < ph; ++y)
        for (std::uint32_t x = 0; x < pw; ++x)
            for (int c = 0; c < 4; ++c)
                padded[(std::size_t{y} * pw + x) * 4 + c] =
                    frame[(std::size_t{std::min(y, h - 1)} * w + std::min(x, w - 1)) * 4 + c];

    const Bytes small = payload_of(encode(frame, w, h));
    const Bytes large = payload_of(encode(padded, pw, ph));
    const std::size_t small_uv = std::size_t{le32(small, 20)} * 4, large_uv = std::size_t{le32(large, 20)} * 4;
    ASSERT_EQ(small.size(), 440u);
    EXPECT_EQ((Bytes{small.begin() + small_uv, small.begin() + small_uv + 264}),
              (Bytes{large.begin() + large_uv, large.begin() + large_uv + 264}));
    // The noise itself must reach the edge block, or the comparison above proves nothing.
    EXPECT_NE((Bytes{small.begin() + small_uv + 4, small.begin() + small_uv + 12}),
              (Bytes{small.begin() + small_uv + 132 + 4, small.begin() + small_uv + 132 + 12}));
}

TEST(NotchEncoder, FlatGreyFrameHasFlatBlocksAndEqualEndpoints) {
    const std::uint32_t w = 48, h = 32;
    const Bytes payload = payload_of(encode(flat_frame(w, h, {32768, 32768, 32768, 65535}), w, h));
    const std::size_t controls = std::size_t{le32(payload, 12)} * 4, uv = std::size_t{le32(payload, 20)} * 4;
    const std::size_t y_data = payload.size() - le32(payload, 24);
    for (std::size_t k = 0; k < (w / 4) * (h / 4); ++k) {
        EXPECT_EQ(le32(payload, controls + 4 * k), 2048u | 2048u << 12 | 0xFFu << 24) << k;
        EXPECT_EQ(le64(payload, y_data + 8 * k), 0u) << k;
    }
    for (std::size_t m = 0; m < 6; ++m)
        for (std::size_t sub = 0; sub < 16; ++sub) {
            const std::size_t at = uv + 132 * m + 4 + 8 * sub;
            EXPECT_EQ((Bytes{payload.begin() + at, payload.begin() + at + 8}), (Bytes{128, 128, 128, 128, 0, 0, 0, 0}))
                << "block " << m << " sub-block " << sub;
        }
}

// Stored payloads are what FFmpeg's decoder misreads, so even a payload LZ4 cannot shrink is
// LZ4-stored, within LZ4's bound on growth; both kinds of frame unpack exactly.
TEST(NotchEncoder, StoresLz4WhetherOrNotItShrinksThePayload) {
    const std::uint32_t u = 40 + 64 + 136 * 16 + 12 * 256;
    struct Case {
        const char* name;
        Samples frame;
        bool shrinks;
    };
    const Case cases[] = {{"noise", noise_frame(64, 64, 3), false},
                          {"flat", flat_frame(64, 64, {1000, 50000, 20000, 0}), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes packet = encode(c.frame, 64, 64);
        ASSERT_GE(packet.size(), 16u);
        EXPECT_EQ(le32(packet, 4), u);
        EXPECT_EQ(le32(packet, 12), 1u);
        EXPECT_EQ(packet.size(), 16u + le32(packet, 8));
        EXPECT_EQ(le32(packet, 8) < u, c.shrinks);
        EXPECT_LE(le32(packet, 8), u + u / 255 + 16);
        const Bytes payload = payload_of(packet);
        ASSERT_EQ(payload.size(), u);
        EXPECT_EQ(le32(payload, 0), 64u);
        EXPECT_EQ(le32(payload, 36), u);
        // The system's own strict block decoder must accept what liblz4 wrote.
        Bytes strict(u);
        EXPECT_EQ(lz4_decode_block(packet.data() + 16, packet.size() - 16, strict.data(), strict.size()), Lz4Result::ok);
        EXPECT_EQ(strict, payload);
    }
}

TEST(NotchEncoder, AlphaHasNoEffect) {
    Samples frame = noise_frame(36, 20, 9);
    const Bytes reference = encode(frame, 36, 20);
    for (std::uint16_t alpha : {std::uint16_t{0}, std::uint16_t{65535}, std::uint16_t{12345}}) {
        for (std::size_t i = 3; i < frame.size(); i += 4) frame[i] = alpha;
        EXPECT_EQ(encode(frame, 36, 20), reference) << alpha;
    }
}

TEST(NotchEncoder, SameFrameGivesTheSameBytes) {
    const Samples frame = noise_frame(320, 180, 21);
    const Bytes first = encode(frame, 320, 180);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(encode(frame, 320, 180), first);
}

TEST(NotchEncoder, TheAvx2BuildGivesTheSameBytes) {
    if (!lanes::has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
    // 9 luma blocks across and 12 chroma sub-block columns, neither a whole number of lane
    // groups, with chroma records past the right and bottom edges; noise on the left half,
    // smooth ramps on the right, flat black and white bands.
    const std::uint32_t w = 36, h = 20;
    Samples frame = noise_frame(w, h, 7);
    const Samples ramps = gradient_frame(w, h);
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const std::size_t x = i / 4 % w, y = i / 4 / w;
        if (x >= w / 2) frame[i] = ramps[i];
        if (y >= 16) frame[i] = y < 18 ? 0 : 65535;
    }
    const auto baseline = encode_notch_with(base::notch_kernels, frame, w, h);
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(*baseline, *encode_notch_with(avx2::notch_kernels, frame, w, h));
}

TEST(NotchEncoder, FramesEncodedFromParallelTasksKeepTheirBytes) {
    // A task waiting in its frame's parallel loop may run another frame's task on its thread;
    // the frames must still not share scratch space.
    const Samples frames[2] = {noise_frame(256, 128, 3), gradient_frame(128, 64)};
    const Bytes expected[2] = {encode(frames[0], 256, 128), encode(frames[1], 128, 64)};
    std::vector<Bytes> got(256);
    tbb::parallel_for(std::size_t{0}, got.size(), [&](std::size_t i) {
        got[i] = i % 2 ? encode(frames[1], 128, 64) : encode(frames[0], 256, 128);
    });
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i % 2]) << i;
}

}  // namespace
}  // namespace fqc::notch
