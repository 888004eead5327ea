#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "astc_adapter/fqc_astc.h"

namespace {

std::vector<uint8_t> pixels(int width, int height, uint8_t alpha) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = static_cast<uint8_t>(i * 7);
        rgba[i + 1] = static_cast<uint8_t>(i * 3);
        rgba[i + 2] = 200;
        rgba[i + 3] = alpha;
    }
    return rgba;
}

TEST(AstcAdapter, RefusesBadArgumentsBeforeMakingAContext) {
    std::vector<uint8_t> rgba = pixels(8, 8, 255), blocks(16);
    const uint64_t before = fqc_astc_contexts_created();
    for (int footprint : {0, 4, 5, 7, 12}) {
        EXPECT_EQ(fqc_astc_encode(8, 8, footprint, 1, rgba.data(), blocks.data(), blocks.size()), -1) << footprint;
        EXPECT_EQ(fqc_astc_decode(8, 8, footprint, blocks.data(), blocks.size(), rgba.data()), -1) << footprint;
    }
    // A negative int would become a huge unsigned size further down.
    for (auto [w, h] : {std::pair{0, 8}, {8, 0}, {-8, 8}, {8, -1}}) {
        EXPECT_EQ(fqc_astc_encode(w, h, 8, 1, rgba.data(), blocks.data(), blocks.size()), -1);
        EXPECT_EQ(fqc_astc_decode(w, h, 8, blocks.data(), blocks.size(), rgba.data()), -1);
    }
    std::vector<float> image(4 * 4 * 4);
    EXPECT_EQ(fqc_hdr_rgb(4, 4, 0, image.data(), blocks.data(), 15), -1);
    EXPECT_EQ(fqc_hdr_rgb(4, 4, 0, image.data(), blocks.data(), 17), -1);
    EXPECT_EQ(fqc_hdr_rgb(0, 4, 0, image.data(), blocks.data(), 16), -1);
    EXPECT_EQ(fqc_hdr_rgb(4, 4, 2, image.data(), blocks.data(), 16), -1);
    EXPECT_EQ(fqc_astc_contexts_created(), before);
}

TEST(AstcAdapter, OpaqueEncodeStoresFullAlpha) {
    const std::vector<uint8_t> rgba = pixels(13, 9, 0);
    std::vector<uint8_t> blocks(2 * 2 * 16), decoded(rgba.size());
    ASSERT_EQ(fqc_astc_encode(13, 9, 8, 0, rgba.data(), blocks.data(), blocks.size()), 0);
    ASSERT_EQ(fqc_astc_decode(13, 9, 8, blocks.data(), blocks.size(), decoded.data()), 0);
    for (size_t i = 3; i < decoded.size(); i += 4) ASSERT_EQ(decoded[i], 255) << i;

    ASSERT_EQ(fqc_astc_encode(13, 9, 8, 1, rgba.data(), blocks.data(), blocks.size()), 0);
    ASSERT_EQ(fqc_astc_decode(13, 9, 8, blocks.data(), blocks.size(), decoded.data()), 0);
    for (size_t i = 3; i < decoded.size(); i += 4) ASSERT_EQ(decoded[i], 0) << i;
}

// An opaque picture's blocks do not depend on what its alpha bytes hold.
TEST(AstcAdapter, OpaqueBlocksIgnoreTheAlphaBytes) {
    std::vector<uint8_t> blocks[3];
    const uint8_t alphas[3] = {255, 0, 254};
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> rgba = pixels(21, 13, alphas[i]);
        blocks[i].resize(3 * 2 * 16);
        ASSERT_EQ(fqc_astc_encode(21, 13, 8, 0, rgba.data(), blocks[i].data(), blocks[i].size()), 0);
    }
    EXPECT_EQ(blocks[0], blocks[1]);
    EXPECT_EQ(blocks[0], blocks[2]);
}

TEST(AstcAdapter, TooSmallBlockBufferIsRefusedByTheLibrary) {
    const std::vector<uint8_t> rgba = pixels(16, 16, 255);
    std::vector<uint8_t> blocks(4 * 16 - 1);
    EXPECT_GT(fqc_astc_encode(16, 16, 8, 1, rgba.data(), blocks.data(), blocks.size()), 0);
}

TEST(AstcAdapter, ContextsArePerThreadAndReused) {
    const std::vector<uint8_t> rgba = pixels(6, 6, 255);
    auto encode = [&] {
        std::vector<uint8_t> blocks(16);
        return fqc_astc_encode(6, 6, 6, 1, rgba.data(), blocks.data(), blocks.size());
    };
    uint64_t made_by_first = 0;
    std::thread first([&] {
        const uint64_t before = fqc_astc_contexts_created();
        EXPECT_EQ(encode(), 0);
        made_by_first = fqc_astc_contexts_created() - before;
        std::thread second([&] {
            const uint64_t before_second = fqc_astc_contexts_created();
            EXPECT_EQ(encode(), 0);
            EXPECT_EQ(fqc_astc_contexts_created() - before_second, 1u);
        });
        second.join();
        const uint64_t before_third = fqc_astc_contexts_created();
        EXPECT_EQ(encode(), 0);
        EXPECT_EQ(fqc_astc_contexts_created(), before_third);
    });
    first.join();
    EXPECT_EQ(made_by_first, 1u);
}

TEST(AstcAdapter, HdrRoundTripKeepsValuesAboveOne) {
    const unsigned w = 8, h = 4;
    std::vector<float> image(w * h * 4), decoded(w * h * 4);
    for (unsigned i = 0; i < w * h; ++i) {
        image[4 * i] = 0.5f + 0.25f * static_cast<float>(i % w);
        image[4 * i + 1] = 2.0f;
        image[4 * i + 2] = 0.1f;
        image[4 * i + 3] = 0.3f;
    }
    std::vector<uint8_t> blocks(2 * 16);
    ASSERT_EQ(fqc_hdr_rgb(w, h, 0, image.data(), blocks.data(), blocks.size()), 0);
    ASSERT_EQ(fqc_hdr_rgb(w, h, 1, blocks.data(), decoded.data(), blocks.size()), 0);
    for (unsigned i = 0; i < w * h; ++i) {
        EXPECT_NEAR(decoded[4 * i + 1], 2.0f, 0.1f);
        EXPECT_EQ(decoded[4 * i + 3], 1.0f);
    }
}

}  // namespace
