#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "astc_adapter/fqc_astc.h"
#include "framequill_gpu/fqc_gpu.hpp"
#include "framequill_gpu/fqc_gpu_testing.hpp"
#include "framequill_codec/frame.hpp"

namespace fqc {
namespace {

Metadata meta_of(Profile profile, std::uint32_t width, std::uint32_t height, std::uint32_t alpha_depth = 0) {
    return {.width = width, .height = height, .fps_num = 30, .fps_den = 1, .alpha_depth = alpha_depth,
            .profile = profile};
}

FqcGpu engine() {
    auto made = FqcGpu::create(gpu::make_device());
    if (!made) throw std::runtime_error(made.error().message);
    return std::move(*made);
}

// Gradients, a hard edge, a few colourful stripes and some grain: flat, two-colour and
// multi-colour blocks side by side. Alpha is a soft disc.
std::vector<std::uint8_t> scene(std::uint32_t w, std::uint32_t h, bool alpha, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> grain(-6, 6);
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
            int r = int(x * 255 / std::max(w - 1, 1u)), g = int(y * 255 / std::max(h - 1, 1u)), b = 90;
            if (x > w / 2) b = 200;
            if ((x / 5 + y / 7) % 6 == 0) r = 255 - r, g = (g * 3) % 256;
            const auto clamp = [](int v) { return std::uint8_t(std::clamp(v, 0, 255)); };
            p[0] = clamp(r + grain(rng));
            p[1] = clamp(g + grain(rng));
            p[2] = clamp(b + grain(rng));
            const double dx = double(x) - w / 2.0, dy = double(y) - h / 2.0;
            p[3] = alpha ? clamp(int(255 - std::sqrt(dx * dx + dy * dy) * 4)) : 255;
        }
    return rgba;
}

double rgb_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3) continue;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++n;
    }
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

std::vector<std::uint8_t> decode8(const Metadata& meta, const Words& words) {
    std::vector<std::uint8_t> rgba(std::size_t{meta.width} * meta.height * 4);
    EXPECT_EQ(fqc_astc_decode(int(meta.width), int(meta.height), int(meta.footprint()),
                              reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4, rgba.data()),
              0);
    return rgba;
}

TEST(FqcGpuAstc, EncodedFramesDecodeInAstcEncoderCloseToTheSource) {
    struct Case {
        Profile profile;
        std::uint32_t w, h;
        bool alpha;
        double floor_db;
    };
    const Case cases[] = {{Profile::astc8x8, 96, 64, false, 27}, {Profile::astc8x8, 101, 77, true, 24},
                          {Profile::astc6x6, 96, 66, false, 29}, {Profile::astc6x6, 61, 47, true, 26}};
    FqcGpu gpu = engine();
    for (const Case& c : cases) {
        const Metadata meta = meta_of(c.profile, c.w, c.h, c.alpha ? 8 : 0);
        const auto frame = scene(c.w, c.h, c.alpha);
        auto words = gpu.encode_rgba8(meta, frame);
        ASSERT_TRUE(words) << words.error().message;
        ASSERT_EQ(words->size(), std::size_t{meta.blocks()} * 4);
        const auto decoded = decode8(meta, *words);
        auto cpu = encode_frame_rgba8(meta, frame);
        ASSERT_TRUE(cpu);
        const double gpu_db = rgb_psnr(frame, decoded), cpu_db = rgb_psnr(frame, decode8(meta, *cpu));
        EXPECT_GE(gpu_db, c.floor_db) << c.w << "x" << c.h;
        if (!c.alpha) {
            EXPECT_GE(gpu_db, cpu_db - 1.0) << c.w << "x" << c.h;
            continue;
        }
        int worst_alpha = 0;
        for (std::size_t i = 3; i < frame.size(); i += 4) worst_alpha = std::max(worst_alpha, std::abs(frame[i] - decoded[i]));
        EXPECT_LE(worst_alpha, 32);
    }
}

// The records the CPU refinement trusts agree with what astc-encoder decodes from the blocks.
TEST(FqcGpuAstc, BlockErrorsMatchAstcEncoderDecodesWithinOneLevel) {
    FqcGpu gpu = engine();
    for (Profile profile : {Profile::astc8x8, Profile::astc6x6}) {
        const Metadata meta = meta_of(profile, 64, 48, 8);
        const auto frame = scene(64, 48, true, 3);
        auto candidate = gpu.encode_astc_candidate(meta, frame);
        ASSERT_TRUE(candidate) << candidate.error().message;
        const std::uint32_t g = meta.footprint(), wide = meta.blocks_wide();
        for (std::uint32_t block = 0; block < meta.blocks(); ++block) {
            std::vector<std::uint8_t> texels(g * g * 4);
            ASSERT_EQ(fqc_astc_decode(int(g), int(g), int(g),
                                      reinterpret_cast<const std::uint8_t*>(&candidate->words[block * 4]), 16,
                                      texels.data()),
                      0);
            double sum = 0, bound = 0;
            int alpha = 0;
            for (std::uint32_t t = 0; t < g * g; ++t) {
                const std::uint32_t x = std::min((block % wide) * g + t % g, meta.width - 1);
                const std::uint32_t y = std::min((block / wide) * g + t / g, meta.height - 1);
                for (int ch = 0; ch < 4; ++ch) {
                    const double d = double(texels[t * 4 + ch]) - frame[(std::size_t{y} * meta.width + x) * 4 + ch];
                    sum += d * d * (ch == 3 ? 2 : 1);
                    bound += (2 * std::abs(d) + 1) * (ch == 3 ? 2 : 1);  // what one level either way can change
                    if (ch == 3) alpha = std::max(alpha, int(std::abs(d)));
                }
            }
            const AstcBlockError& r = candidate->errors[block];
            EXPECT_NEAR(r.error * g * g * 5, sum, bound) << block;
            EXPECT_NEAR(r.alpha_error, alpha, 1.0) << block;
        }
    }
}

TEST(FqcGpuAstc, FlatFramesSelectNoBlocksAndSamplesRoundToNearest) {
    FqcGpu gpu = engine();
    for (auto [sample, byte] : {std::pair{std::uint16_t{32767}, 127}, std::pair{std::uint16_t{32896}, 128}}) {
        const Metadata meta = meta_of(Profile::astc8x8, 24, 16);
        const std::vector<std::uint16_t> samples(24 * 16 * 4, sample);
        auto candidate = gpu.encode_astc_candidate(meta, std::vector<std::uint8_t>(24 * 16 * 4, std::uint8_t(byte)));
        ASSERT_TRUE(candidate);
        EXPECT_EQ(candidate->gpu_refined, 0u);
        auto words = gpu.encode(meta, samples);
        ASSERT_TRUE(words) << words.error().message;
        const auto decoded = decode8(meta, *words);
        EXPECT_EQ(decoded[0], byte);
        EXPECT_EQ(decoded[decoded.size() - 2], byte);
    }
}

TEST(FqcGpuAstc, FootprintSwitchRebuildsThePipelines) {
    FqcGpu gpu = engine();
    const auto frame = scene(48, 48, false);
    const auto builds = [] { return gpu::counters().pipeline_builds; };
    ASSERT_TRUE(gpu.encode_rgba8(meta_of(Profile::astc8x8, 48, 48), frame));
    const auto after_first = builds();
    ASSERT_TRUE(gpu.encode_rgba8(meta_of(Profile::astc8x8, 48, 48), frame));
    EXPECT_EQ(builds(), after_first);
    ASSERT_TRUE(gpu.encode_rgba8(meta_of(Profile::astc6x6, 48, 48), frame));
    EXPECT_EQ(builds(), after_first + 3);
    EXPECT_EQ(FqcGpuInternals::astc(gpu)->footprint, 6u);
}

TEST(FqcGpuAstc, RefusesMismatchedInput) {
    FqcGpu gpu = engine();
    const Metadata meta = meta_of(Profile::astc8x8, 16, 16);
    EXPECT_EQ(gpu.encode(meta, std::vector<std::uint16_t>(16 * 16 * 4 - 1)).error().message, "FQC GPU input size mismatch");
    EXPECT_EQ(gpu.encode(meta_of(Profile::astc8x8, 0, 16), {}).error().message, metadata_error);
    EXPECT_EQ(gpu.prepare_astc_frame(meta_of(Profile::hdr4x4, 16, 16), std::vector<std::uint8_t>(16 * 16 * 4))
                  .error()
                  .message,
              "Invalid ASTC candidate input");
    EXPECT_EQ(gpu.encode_rgba8(meta, std::vector<std::uint8_t>(16 * 16 * 4 + 4)).error().message,
              "Invalid ASTC candidate input");
}

TEST(FqcGpuAstc, FailedCommandBuffersFailTheEncode) {
    auto made = FqcGpu::create(gpu::make_device({.fail_command_buffers = true}));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->encode_rgba8(meta_of(Profile::astc8x8, 16, 16), std::vector<std::uint8_t>(16 * 16 * 4)).error().message,
              "Metal ASTC candidate encoding failed");
}

TEST(FqcGpuAstc, PendingFramesGiveBackTheBufferTheyWereGiven) {
    FqcGpu gpu = engine();
    const Metadata meta = meta_of(Profile::astc6x6, 72, 40, 8);
    auto frame = scene(72, 40, true);
    const auto direct = gpu.encode_rgba8(meta, frame);
    ASSERT_TRUE(direct);
    const std::uint8_t* storage = frame.data();
    auto pending = gpu.prepare_astc_frame(meta, std::move(frame));
    ASSERT_TRUE(pending) << pending.error().message;
    auto finished = (*pending)->finish(meta);
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(finished->buffer.data(), storage);
    EXPECT_EQ(finished->words, *direct);
    EXPECT_GT(finished->stats.metal_stage_ms, 0.0);
    EXPECT_GT(finished->stats.cpu_evaluated, 0u);
    EXPECT_LE(finished->stats.replaced, finished->stats.cpu_evaluated);
}

TEST(FqcGpuAstc, PacketsDoNotDependOnTheThreadCount) {
    const auto frame = scene(200, 120, true, 9);
    std::vector<Words> packets;
    for (int threads : {1, 2, 8, 8}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        FqcGpu gpu = engine();
        for (Profile profile : {Profile::astc8x8, Profile::astc6x6}) {
            auto words = gpu.encode_rgba8(meta_of(profile, 200, 120, 8), frame);
            ASSERT_TRUE(words);
            packets.push_back(std::move(*words));
        }
    }
    for (std::size_t i = 2; i < packets.size(); ++i) EXPECT_EQ(packets[i], packets[i % 2]) << i;
}

}  // namespace
}  // namespace fqc
