/*
 * Tests of the GPU engine against the CPU codec: LDR and HDR packets decoded to textures and
 * resolved to plain RGBA must match decode_frame pixel for pixel, bad packets and weak devices
 * must be refused with the CPU's messages, and failed command buffers must fail only the call.
 * Other tests check that compiled programs are shared per device while queues and buffers stay per
 * engine, that the input buffer only grows, and that LockedCache neither keeps failed builds nor
 * survives a thrown fault. Each test makes its own engine through engine_on and looks inside it
 * through FqcGpuInternals.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "framequill_gpu/fqc_gpu.hpp"
#include "framequill_gpu/fqc_gpu_testing.hpp"
#include "framequill_codec/frame.hpp"
#include "framequill_hdr/hdr.hpp"
#include "framequill_gpu/locked_cache.hpp"

namespace fqc {
namespace {

// Every test frame runs at 30/1 fps; an alpha depth of 0 is what the opaque HDR tests rely on to
// get an opaque packet.
Metadata meta_of(Profile profile, std::uint32_t width, std::uint32_t height, std::uint32_t alpha_depth = 0) {
    return {.width = width, .height = height, .fps_num = 30, .fps_den = 1, .alpha_depth = alpha_depth,
            .profile = profile};
}

// Smooth ramps with some texture, so blocks are neither flat nor noise; alpha from `alpha`.
template <class Alpha>
std::vector<std::uint16_t> frame16(std::uint32_t w, std::uint32_t h, Alpha alpha) {
    std::vector<std::uint16_t> rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint16_t* p = &rgba[(std::size_t{y} * w + x) * 4];
            // std::max keeps a one-pixel-wide or one-pixel-high frame from dividing by zero; for w
            // = 13 the last column gets 12 * 65535 / 12 = 65535.
            p[0] = static_cast<std::uint16_t>(x * 65535u / std::max(w - 1, 1u));
            p[1] = static_cast<std::uint16_t>(y * 65535u / std::max(h - 1, 1u));
            // The blue pattern repeats every 17 steps; its largest value is 16 * 3855 = 61680, so
            // it always fits in 16 bits.
            p[2] = static_cast<std::uint16_t>(((x * 7 + y * 13) % 17) * 3855u);
            p[3] = alpha(x, y);
        }
    return rgba;
}
std::uint16_t opaque(std::uint32_t, std::uint32_t) { return 65535; }

FqcGpu engine_on(gpu::DevicePtr device) {
    // Throwing turns a failed create into a test failure that carries the engine's own error
    // message.
    auto engine = FqcGpu::create(std::move(device));
    if (!engine) throw std::runtime_error(engine.error().message);
    return std::move(*engine);
}

std::vector<std::uint8_t> texture_bytes(const gpu::Texture& texture, std::uint64_t bytes_per_row, std::uint64_t rows) {
    std::vector<std::uint8_t> out(bytes_per_row * rows);
    // For compressed textures `rows` counts block rows, not pixel rows. A failed read is recorded
    // as a test failure but still returns the zero-filled buffer, so the comparison that follows
    // also fails.
    EXPECT_TRUE(texture.get_bytes(out.data(), bytes_per_row, {0, 0, texture.width(), texture.height()}, 0, out.size()));
    return out;
}

std::vector<std::uint16_t> rgba16_of(const gpu::Texture& texture) {
    // Eight bytes per pixel, four 16-bit channels, copied in host byte order.
    const auto bytes = texture_bytes(texture, texture.width() * 8, texture.height());
    std::vector<std::uint16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
}

// A resolved frame against the CPU decoder: 16-bit pixels for HDR packets, else 8-bit ones,
// each CPU value narrowed by /257 as the 8-bit resolve rounds it.
void expect_resolved_like_cpu(const gpu::Texture& resolved, const Metadata& meta,
                              const std::vector<std::uint32_t>& words) {
    const auto cpu = decode_frame(meta, words);
    ASSERT_TRUE(cpu);
    // HDR output is compared exactly; only the 8-bit path narrows, so 65535 becomes 255 and 32768
    // becomes 127.
    if (meta.profile == Profile::hdr4x4) {
        EXPECT_EQ(rgba16_of(resolved), *cpu);
        return;
    }
    std::vector<std::uint8_t> expected(cpu->size());
    for (std::size_t i = 0; i < cpu->size(); ++i) expected[i] = static_cast<std::uint8_t>((*cpu)[i] / 257);
    EXPECT_EQ(texture_bytes(resolved, meta.width * 4, meta.height), expected);
}

TEST(FqcGpuDecode, LdrPacketsBecomeTheirOwnAstcTexturesAndResolveLikeTheCpu) {
    struct Case {
        Profile profile;
        std::uint32_t w, h, alpha_depth;
        gpu::PixelFormat format;
    };
    // The cases cover whole blocks, partial edge blocks (13x7 at 8x8 is two blocks across, one
    // down), a single 1x1 frame, and alpha depths 0 and 8.
    const Case cases[] = {
        {Profile::astc8x8, 16, 8, 0, gpu::PixelFormat::ASTC_8x8_LDR},
        {Profile::astc8x8, 13, 7, 8, gpu::PixelFormat::ASTC_8x8_LDR},
        {Profile::astc6x6, 12, 12, 0, gpu::PixelFormat::ASTC_6x6_LDR},
        {Profile::astc6x6, 17, 5, 8, gpu::PixelFormat::ASTC_6x6_LDR},
        {Profile::astc8x8, 1, 1, 0, gpu::PixelFormat::ASTC_8x8_LDR},
    };
    FqcGpu engine = engine_on(gpu::make_device());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.profile) << " " << c.w << "x" << c.h);
        const Metadata meta = meta_of(c.profile, c.w, c.h, c.alpha_depth);
        const auto words = encode_frame(meta, frame16(c.w, c.h, [](std::uint32_t x, std::uint32_t y) {
            // Alpha cycles through 0, 30000 and 60000 so that 8-bit alpha blocks are not constant.
            return static_cast<std::uint16_t>((x + y) % 3 * 30000);
        }));
        ASSERT_TRUE(words) << words.error().message;
        const auto texture = engine.decode(meta, *words);
        ASSERT_TRUE(texture) << texture.error().message;
        const gpu::Texture& t = **texture;
        EXPECT_EQ(t.pixel_format(), c.format);
        EXPECT_EQ(t.width(), c.w);
        EXPECT_EQ(t.height(), c.h);
        // The decoded texture is never written by a shader; the engine hands the packet's blocks
        // straight to the texture.
        EXPECT_FALSE(t.shader_write());
        const std::uint32_t edge = meta.footprint();
        // Each ASTC block is 16 bytes, so a block row is ceil(w / edge) * 16 bytes; 17x5 at 6x6
        // gives 3 * 16 = 48 bytes in one row.
        const auto blocks = texture_bytes(t, (c.w + edge - 1) / edge * 16, (c.h + edge - 1) / edge);
        // An LDR packet has no header: its words are exactly the blocks, four words per block.
        ASSERT_EQ(blocks.size(), words->size() * 4);
        EXPECT_EQ(std::memcmp(blocks.data(), words->data(), blocks.size()), 0);

        const auto rgba = engine.resolve_texture(meta, *texture);
        ASSERT_TRUE(rgba) << rgba.error().message;
        EXPECT_EQ((*rgba)->pixel_format(), gpu::PixelFormat::RGBA8Unorm);
        ASSERT_NO_FATAL_FAILURE(expect_resolved_like_cpu(**rgba, meta, *words));
    }
}

TEST(FqcGpuDecode, OpaqueHdrPacketReturnsTheAstcHdrTextureItself) {
    const Metadata meta = meta_of(Profile::hdr4x4, 13, 7);
    // Kept well below 1.0 so that no block decodes above it and the packet needs no merge.
    auto frame = frame16(13, 7, opaque);
    // Halving and adding 8000 caps each colour channel at 65535 / 2 + 8000 = 40767.
    for (std::size_t i = 0; i < frame.size(); i += 4)
        for (std::size_t c = 0; c < 3; ++c) frame[i + c] = static_cast<std::uint16_t>(frame[i + c] / 2 + 8000);
    const auto words = encode_frame(meta, frame);
    ASSERT_TRUE(words) << words.error().message;
    // Header word 1 is the alpha mode and word 3 the overshoot flag; opaque with no overshoot is
    // what lets decode skip the merge.
    ASSERT_EQ((*words)[1], hdr::alpha_opaque);
    ASSERT_EQ((*words)[3], 0u);
    FqcGpu engine = engine_on(gpu::make_device());
    const auto texture = engine.decode(meta, *words);
    ASSERT_TRUE(texture) << texture.error().message;
    EXPECT_EQ((*texture)->pixel_format(), gpu::PixelFormat::ASTC_4x4_HDR);
    // 13x7 at 4x4 is 4 blocks across and 2 down, 64 bytes per block row.
    const auto blocks = texture_bytes(**texture, 4 * 16, 2);
    EXPECT_EQ(std::memcmp(blocks.data(), words->data() + hdr::header_words, blocks.size()), 0);

    const auto rgba = engine.resolve_texture(meta, *texture);
    ASSERT_TRUE(rgba) << rgba.error().message;
    EXPECT_EQ((*rgba)->pixel_format(), gpu::PixelFormat::RGBA16Unorm);
    EXPECT_EQ(rgba16_of(**rgba), *decode_frame(meta, *words));
}

// Packets that need alpha or clamping go through the merge pass and must match the CPU decode.
TEST(FqcGpuDecode, HdrMergeMatchesTheCpuForEveryAlphaMode) {
    struct Case {
        const char* name;
        std::uint32_t w, h, depth;
        std::uint16_t (*alpha)(std::uint32_t, std::uint32_t);
        // The value expected in header word 1, the packet's alpha mode as the CPU encoder chose
        // it.
        std::uint32_t expected_mode;
    };
    const Case cases[] = {
        {"plane d8", 13, 7, 8, [](std::uint32_t x, std::uint32_t y) { return std::uint16_t((x * 5 + y * 11) * 641); }, 2},
        // 10-bit codes straddle plane words.
        {"plane d10", 13, 7, 10, [](std::uint32_t x, std::uint32_t y) { return std::uint16_t((x * 3 + y) * 1733); }, 2},
        {"plane d10 1x1", 1, 1, 10, [](std::uint32_t, std::uint32_t) { return std::uint16_t(1000); }, 1},
        {"constant d10", 9, 9, 10, [](std::uint32_t, std::uint32_t) { return std::uint16_t(0); }, 1},
        {"constant d8", 8, 4, 8, [](std::uint32_t, std::uint32_t) { return std::uint16_t(40000); }, 1},
    };
    FqcGpu engine = engine_on(gpu::make_device());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Metadata meta = meta_of(Profile::hdr4x4, c.w, c.h, c.depth);
        const auto words = encode_frame(meta, frame16(c.w, c.h, c.alpha));
        ASSERT_TRUE(words) << words.error().message;
        ASSERT_EQ((*words)[1], c.expected_mode);
        const auto texture = engine.decode(meta, *words);
        ASSERT_TRUE(texture) << texture.error().message;
        // Any packet that goes through the merge comes back as RGBA 16-bit at the frame's own size
        // rather than as ASTC blocks.
        EXPECT_EQ((*texture)->pixel_format(), gpu::PixelFormat::RGBA16Unorm);
        EXPECT_EQ((*texture)->width(), c.w);
        EXPECT_EQ((*texture)->height(), c.h);
        EXPECT_EQ(rgba16_of(**texture), *decode_frame(meta, *words));
    }
}

// A player keeps the last frame's texture while decoding the next; frames of changing sizes
// through one engine still decode like the CPU, and once every size has been seen, playing the
// sequence again takes no new texture memory.
TEST(FqcGpuDecode, FramesOfChangingSizesDecodeLikeTheCpuAndReuseTextureMemory) {
    const gpu::DevicePtr device = gpu::make_device();
    FqcGpu engine = engine_on(device);
    struct Size {
        std::uint32_t w, h;
    };
    // The second pass repeats only sizes the first pass has already seen, so it should need no new
    // textures.
    const Size sizes[] = {{40, 24}, {17, 9}, {40, 24}, {40, 24}, {17, 9}};
    for (const Profile profile : {Profile::astc8x8, Profile::astc6x6, Profile::hdr4x4}) {
        SCOPED_TRACE(static_cast<int>(profile));
        std::uint64_t after_first_pass = 0;
        for (int pass = 0; pass < 2; ++pass) {
            // `shown` holds the previous frame's texture while the next one decodes, as a player
            // would.
            gpu::TexturePtr shown;
            for (std::size_t i = 0; i < std::size(sizes); ++i) {
                const auto [w, h] = sizes[i];
                SCOPED_TRACE(testing::Message() << w << "x" << h);
                // Alpha depth 8 is passed for every profile, including the LDR ones.
                const Metadata meta = meta_of(profile, w, h, 8);
                const auto words = encode_frame(meta, frame16(w, h, [&](std::uint32_t x, std::uint32_t y) {
                    return static_cast<std::uint16_t>((x * 3 + y * 7 + i) * 997);
                }));
                ASSERT_TRUE(words) << words.error().message;
                auto texture = engine.decode(meta, *words);
                ASSERT_TRUE(texture) << texture.error().message;
                shown = std::move(*texture);
                const auto rgba = engine.resolve_texture(meta, shown);
                ASSERT_TRUE(rgba) << rgba.error().message;
                ASSERT_NO_FATAL_FAILURE(expect_resolved_like_cpu(**rgba, meta, *words));
            }
            // The allocation count is taken after the first pass and compared after the second.
            if (pass == 0) after_first_pass = device->texture_allocations();
        }
        EXPECT_EQ(device->texture_allocations(), after_first_pass);
    }
}

// One HDR void-extent block: FP16 colour with alpha 1.0.
std::vector<std::uint32_t> void_extent_packet(std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint32_t overshoot) {
    // Header words are magic, alpha mode, zero and overshoot flag, followed by one four-word
    // block; its last two words carry FP16 red and green, then blue with alpha 0x3C00, which is
    // 1.0.
    return {hdr::magic, hdr::alpha_opaque, 0, overshoot, 0xFFFFFFFCu, 0xFFFFFFFFu, r | std::uint32_t{g} << 16,
            b | 0x3C00u << 16};
}

TEST(FqcGpuDecode, OvershootPacketIsMergedWithColoursClampedAndAlphaOne) {
    const Metadata meta = meta_of(Profile::hdr4x4, 3, 2);
    FqcGpu engine = engine_on(gpu::make_device());
    // 2.0, 0.5, 0.25
    const auto packet = void_extent_packet(0x4000, 0x3800, 0x3400, 1);
    const auto texture = engine.decode(meta, packet);
    ASSERT_TRUE(texture) << texture.error().message;
    EXPECT_EQ((*texture)->pixel_format(), gpu::PixelFormat::RGBA16Unorm);
    const auto rgba = rgba16_of(**texture);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        // 2.0 clamps to 1.0, that is 65535; 0.5 * 65535 = 32767.5 rounds to 32768, and 0.25 gives
        // 16383.75, which rounds to 16384.
        EXPECT_EQ(rgba[i], 65535);
        EXPECT_EQ(rgba[i + 1], 32768);
        EXPECT_EQ(rgba[i + 2], 16384);
        EXPECT_EQ(rgba[i + 3], 65535);
    }
    EXPECT_EQ(rgba, *decode_frame(meta, packet));

    // Without the overshoot flag the same blocks are handed out as they are.
    const auto plain = engine.decode(meta, void_extent_packet(0x4000, 0x3800, 0x3400, 0));
    ASSERT_TRUE(plain);
    // Without the overshoot flag and with opaque alpha, the void-extent block itself is returned
    // as an ASTC HDR texture, even though it holds 2.0.
    EXPECT_EQ((*plain)->pixel_format(), gpu::PixelFormat::ASTC_4x4_HDR);
}

// Colour that decodes to NaN or infinity (error blocks, non-finite void-extent colours) is
// refused as the CPU decoder refuses it, whether or not the packet needs the merge.
TEST(FqcGpuDecode, NonFiniteColourIsRefusedLikeOnTheCpu) {
    const Metadata meta = meta_of(Profile::hdr4x4, 4, 4);
    FqcGpu engine = engine_on(gpu::make_device());
    // A block of all zero words, which the CPU decoder refuses as invalid RGB blocks.
    const std::vector<std::uint32_t> error_block{hdr::magic, hdr::alpha_opaque, 0, 0, 0, 0, 0, 0};
    // The FP16 values 0x7E00, 0x7C00 and 0xFC00 are NaN, +infinity and -infinity. Only the third
    // packet sets overshoot and so goes through the merge; the others take the direct path and are
    // still checked.
    for (const auto& packet : {void_extent_packet(0x7E00, 0x3800, 0x3800, 0), void_extent_packet(0x3800, 0x7C00, 0x3800, 0),
                               void_extent_packet(0x3800, 0x3800, 0xFC00, 1), error_block}) {
        EXPECT_EQ(decode_frame(meta, packet).error().message, "Invalid HDR RGB blocks");
        const auto texture = engine.decode(meta, packet);
        ASSERT_FALSE(texture);
        EXPECT_EQ(texture.error().message, "Invalid HDR RGB blocks");
    }
    // The same colours at a finite 0.5 decode, so the refusal comes from the values and not from
    // the packet shape.
    EXPECT_TRUE(engine.decode(meta, void_extent_packet(0x3800, 0x3800, 0x3800, 0)));
}

// The merge reads a second plane word only for a code that straddles two; a plane whose last
// code ends exactly at the end of its last word decodes from a buffer with nothing after it.
TEST(FqcGpuDecode, MergeReadsNoWordPastTheEndOfThePlane) {
    // Each size makes w * h * depth a multiple of 32, so the plane ends exactly on a word
    // boundary: 64, 160 and 320 bits.
    for (auto [w, h, depth] : {std::tuple{4u, 2u, 8u}, std::tuple{4u, 4u, 10u}, std::tuple{16u, 2u, 10u}}) {
        const Metadata meta = meta_of(Profile::hdr4x4, w, h, depth);
        ASSERT_EQ(std::uint64_t{w} * h * depth % 32, 0u);
        const auto frame = frame16(w, h, [](std::uint32_t x, std::uint32_t y) { return std::uint16_t((x * 9 + y * 5) * 900); });
        const auto words = encode_frame(meta, frame);
        ASSERT_TRUE(words) << words.error().message;
        ASSERT_EQ((*words)[1], hdr::alpha_plane);
        FqcGpu engine = engine_on(gpu::make_device());
        const auto texture = engine.decode(meta, *words);
        ASSERT_TRUE(texture) << texture.error().message;
        // The input buffer holds the packet without its blocks, four words per block; for 4x4 at
        // depth 10 that is 4 header words plus 5 plane words, 36 bytes, with no padding after the
        // plane.
        ASSERT_EQ(FqcGpuInternals::input(engine)->length(), (words->size() - 4 * std::uint64_t{meta.blocks()}) * 4);
        EXPECT_EQ(rgba16_of(**texture), *decode_frame(meta, *words));
    }
}

TEST(FqcGpuDecode, RefusesBadInputBeforeMakingTextures) {
    const Metadata ldr = meta_of(Profile::astc8x8, 16, 8);
    const Metadata hdr4 = meta_of(Profile::hdr4x4, 4, 4);
    const std::vector<std::uint32_t> ldr_words(8, 0);
    auto opaque_hdr = void_extent_packet(0x3800, 0x3800, 0x3800, 0);
    auto extra_word = opaque_hdr;
    extra_word.push_back(0);
    auto bad_overshoot = opaque_hdr;
    bad_overshoot[3] = 2;
    Metadata bad_meta = ldr;
    bad_meta.fps_den = 0;
    struct Case {
        const char* name;
        Metadata meta;
        std::vector<std::uint32_t> words;
        const char* message;
    };
    // 16x8 at 8x8 is two blocks, so an LDR packet must be exactly 8 words. An fps_den of 0 fails
    // the metadata check before any payload is looked at. An overshoot flag of 2 is outside the
    // allowed 0 and 1.
    const Case cases[] = {
        {"short ldr", ldr, std::vector<std::uint32_t>(7, 0), "Invalid native texture payload size"},
        {"long ldr", ldr, std::vector<std::uint32_t>(9, 0), "Invalid native texture payload size"},
        {"bad metadata", bad_meta, ldr_words, metadata_error},
        {"hdr extra word", hdr4, extra_word, "Invalid HDR4 payload length"},
        {"hdr overshoot 2", hdr4, bad_overshoot, "Invalid HDR4 packet header"},
        {"hdr empty", hdr4, {}, "Invalid HDR4 packet header"},
    };
    FqcGpu engine = engine_on(gpu::make_device());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto texture = engine.decode(c.meta, c.words);
        ASSERT_FALSE(texture);
        EXPECT_EQ(texture.error().message, c.message);
    }
    // The engine stays usable.
    EXPECT_TRUE(engine.decode(ldr, ldr_words));
}

TEST(FqcGpuDevice, WithoutFamilySixHdrIsRefusedOnEveryCallWhileLdrWorks) {
    // Family 2 allows LDR ASTC but not ASTC HDR; family 1 allows neither.
    FqcGpu engine = engine_on(gpu::make_device({.highest_family = 2}));
    const Metadata hdr4 = meta_of(Profile::hdr4x4, 4, 4);
    // Two calls show the refusal is not a one-off: the second call fails the same way instead of
    // finding half-built HDR state.
    for (int call = 0; call < 2; ++call) {
        const auto texture = engine.decode(hdr4, void_extent_packet(0x3800, 0x3800, 0x3800, 0));
        ASSERT_FALSE(texture);
        EXPECT_EQ(texture.error().message, hdr_family_error);
        EXPECT_EQ(engine.hdr_ready().error().message, hdr_family_error);
    }
    // No HDR state is ever kept for such a device.
    EXPECT_FALSE(FqcGpuInternals::hdr(engine));
    // One 6x6 block of zero words is accepted; LDR decode checks sizes, not block contents.
    EXPECT_TRUE(engine.decode(meta_of(Profile::astc6x6, 6, 6), std::vector<std::uint32_t>(4, 0)));

    FqcGpu old = engine_on(gpu::make_device({.highest_family = 1}));
    const auto ldr = old.decode(meta_of(Profile::astc8x8, 8, 8), std::vector<std::uint32_t>(4, 0));
    ASSERT_FALSE(ldr);
    EXPECT_EQ(ldr.error().message, ldr_playback_error);
}

TEST(FqcGpuDevice, FailedCommandBuffersFailTheCallAndLeaveTheEngineUsable) {
    FqcGpu engine = engine_on(gpu::make_device({.fail_command_buffers = true}));
    const Metadata meta = meta_of(Profile::hdr4x4, 4, 4);
    // With every command buffer failing, each GPU pass reports its own message: the merge, then
    // the colour check that opaque frames still run.
    const auto merged = engine.decode(meta, void_extent_packet(0x3800, 0x3800, 0x3800, 1));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message, "HDR alpha merge failed");
    // An opaque in-range frame still has its decoded colour checked on the GPU.
    EXPECT_EQ(engine.decode(meta, void_extent_packet(0x3800, 0x3800, 0x3800, 0)).error().message,
              "HDR colour check failed");
    const gpu::TexturePtr plain = FqcGpuInternals::device(engine)->new_texture({.format = gpu::PixelFormat::RGBA16Unorm, .width = 4, .height = 4});
    const auto resolved = engine.resolve_texture(meta, plain);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message, "ASTC resolve failed");
    // A null texture fails the same way as a failed resolve pass.
    EXPECT_EQ(engine.resolve_texture(meta, nullptr).error().message, "ASTC resolve failed");
}

TEST(FqcGpuDevice, NoDeviceIsMetalUnavailable) {
    const auto engine = FqcGpu::create(nullptr);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().message, "Metal unavailable");
}

TEST(FqcGpuCache, EnginesOnOneDeviceCompileEachProgramOnce) {
    const gpu::DevicePtr device = gpu::make_device();
    // The counters are process-wide, so the test measures differences around its own calls.
    const gpu::Counters before = gpu::counters();
    FqcGpu first = engine_on(device);
    FqcGpu second = engine_on(device);
    gpu::Counters after = gpu::counters();
    // The resolve program is compiled once for the device, and the second engine reuses it.
    EXPECT_EQ(after.library_compiles - before.library_compiles, 1u);
    EXPECT_EQ(after.pipeline_builds - before.pipeline_builds, 1u);
    EXPECT_EQ(FqcGpuInternals::resolve(first), FqcGpuInternals::resolve(second));
    // Programs and pipelines are shared per device, but each engine has a queue of its own.
    EXPECT_NE(FqcGpuInternals::queue(first), FqcGpuInternals::queue(second));

    ASSERT_TRUE(first.hdr_ready());
    ASSERT_TRUE(second.hdr_ready());
    // A repeated hdr_ready on the same engine builds nothing more; one HDR compile serves both
    // engines.
    ASSERT_TRUE(second.hdr_ready());
    const gpu::Counters with_hdr = gpu::counters();
    EXPECT_EQ(with_hdr.library_compiles - after.library_compiles, 1u);
    EXPECT_EQ(FqcGpuInternals::hdr(first)->merge, FqcGpuInternals::hdr(second)->merge);
    // Each engine has buffers of its own.
    EXPECT_NE(FqcGpuInternals::hdr(first)->limits, FqcGpuInternals::hdr(second)->limits);

    // Another device compiles its own.
    FqcGpu other = engine_on(gpu::make_device());
    // Sharing is per device: a new device compiles the resolve program again and gets a different
    // pipeline.
    EXPECT_EQ(gpu::counters().library_compiles - with_hdr.library_compiles, 1u);
    EXPECT_NE(FqcGpuInternals::resolve(other), FqcGpuInternals::resolve(first));
}

TEST(FqcGpuBuffers, InputBufferGrowsButNeverShrinks) {
    FqcGpu engine = engine_on(gpu::make_device());
    const Metadata big = meta_of(Profile::hdr4x4, 16, 16, 10);
    const Metadata small = meta_of(Profile::hdr4x4, 4, 4, 10);
    auto varying = [](std::uint32_t x, std::uint32_t y) { return std::uint16_t((x + y) * 2000); };
    ASSERT_TRUE(engine.decode(small, *encode_frame(small, frame16(4, 4, varying))));
    const gpu::BufferPtr first = FqcGpuInternals::input(engine);
    ASSERT_TRUE(first);
    // The 16x16 frame at depth 10 needs a larger input than the 4x4 one, so the buffer is
    // replaced.
    ASSERT_TRUE(engine.decode(big, *encode_frame(big, frame16(16, 16, varying))));
    const gpu::BufferPtr grown = FqcGpuInternals::input(engine);
    EXPECT_GT(grown->length(), first->length());
    // 16 header bytes plus ceil(256 * 10 / 32) plane words.
    EXPECT_GE(grown->length(), 16u + 80u * 4u);
    ASSERT_TRUE(engine.decode(small, *encode_frame(small, frame16(4, 4, varying))));
    // The small frame fits in the grown buffer, so the same buffer object is kept rather than a
    // smaller one made.
    EXPECT_EQ(FqcGpuInternals::input(engine), grown);
}

TEST(LockedCache, FailedBuildsInsertNothingAndAFaultPoisons) {
    gpu_engine::LockedCache<int> cache("Test cache poisoned");
    int builds = 0;
    // A failed build is not cached, so the next call for key 7 builds again and stores 42.
    EXPECT_FALSE(cache.get_or_build(7, [&]() -> Result<int> { ++builds; return fail("no"); }));
    EXPECT_EQ(*cache.get_or_build(7, [&]() -> Result<int> { ++builds; return 42; }), 42);
    // The stored 42 is returned and the builder is not run, hence two builds in all.
    EXPECT_EQ(*cache.get_or_build(7, [&]() -> Result<int> { ++builds; return 43; }), 42);
    EXPECT_EQ(builds, 2);
    // A builder that throws lets the exception through and poisons the cache: every later call
    // fails with the cache's message, even for a key already stored.
    EXPECT_THROW(cache.get_or_build(8, []() -> Result<int> { throw std::runtime_error("fault"); }), std::runtime_error);
    const auto after = cache.get_or_build(7, [&]() -> Result<int> { return 1; });
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "Test cache poisoned");
}

}  // namespace
}  // namespace fqc
