#include <astcenc.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/gpu/bc.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/gpu/kernel.hpp"

namespace {

gpu::TexturePtr make_texture(const gpu::DevicePtr& device, gpu::PixelFormat format, uint64_t w, uint64_t h,
                             bool write = false) {
    return device->new_texture({.format = format, .width = w, .height = h, .shader_write = write});
}

TEST(Texture, UncompressedRoundTripsWholeAndPartialRegions) {
    const gpu::DevicePtr device = gpu::make_device();
    struct Case {
        uint64_t w, h;
        gpu::Region patch;
    };
    // The large case is copied over the pool in bands of rows.
    const Case cases[] = {{5, 3, {3, 1, 2, 2}}, {700, 600, {100, 50, 600, 550}}};
    for (const Case& c : cases)
        for (const gpu::PixelFormat format : {gpu::PixelFormat::RGBA8Unorm, gpu::PixelFormat::RGBA16Unorm}) {
            SCOPED_TRACE(std::string(gpu::format_name(format)) + " " + std::to_string(c.w));
            const uint64_t bpp = gpu::format_info(format).block_bytes;
            const uint64_t w = c.w, h = c.h;
            const gpu::TexturePtr texture = make_texture(device, format, w, h);
            ASSERT_TRUE(texture);
            std::vector<uint8_t> source(w * h * bpp);
            for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 1);
            ASSERT_TRUE(texture->replace_region({0, 0, w, h}, 0, source.data(), w * bpp, source.size()));
            std::vector<uint8_t> back(source.size());
            ASSERT_TRUE(texture->get_bytes(back.data(), w * bpp, {0, 0, w, h}, 0, back.size()));
            EXPECT_EQ(back, source);

            // A patch with a padded source stride lands only where it belongs.
            const gpu::Region& r = c.patch;
            std::vector<uint8_t> patch(r.height * (r.width * bpp + 3), 0xEE);
            ASSERT_TRUE(texture->replace_region(r, 0, patch.data(), r.width * bpp + 3, patch.size()));
            ASSERT_TRUE(texture->get_bytes(back.data(), w * bpp, {0, 0, w, h}, 0, back.size()));
            for (uint64_t y = 0; y < h; ++y)
                for (uint64_t x = 0; x < w; ++x) {
                    const bool patched = x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
                    for (uint64_t b = 0; b < bpp; ++b) {
                        const size_t i = (y * w + x) * bpp + b;
                        ASSERT_EQ(back[i], patched ? 0xEE : source[i]) << x << "," << y;
                    }
                }
        }
}

TEST(Texture, TexelValuesOfUnormFormats) {
    // The table 8-bit texels read through holds what dividing at run time gives.
    volatile float divisor = 255.0f;
    for (int v = 0; v < 256; ++v) EXPECT_EQ(gpu::unorm8_values[v], static_cast<float>(v) / divisor) << v;
    const gpu::DevicePtr device = gpu::make_device();
    const gpu::TexturePtr rgba8 = make_texture(device, gpu::PixelFormat::RGBA8Unorm, 1, 1);
    const uint8_t px8[4] = {0, 51, 255, 128};
    ASSERT_TRUE(rgba8->replace_region({0, 0, 1, 1}, 0, px8, 4));
    EXPECT_EQ(rgba8->texel(0, 0), (gpu::float4{0.0f, 0.2f, 1.0f, 128 / 255.0f}));

    const gpu::TexturePtr rgba16 = make_texture(device, gpu::PixelFormat::RGBA16Unorm, 1, 1);
    const uint8_t px16[8] = {0xFF, 0xFF, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00};  // little-endian samples
    ASSERT_TRUE(rgba16->replace_region({0, 0, 1, 1}, 0, px16, 8));
    const gpu::float4 t = rgba16->texel(0, 0);
    EXPECT_EQ(t.x, 1.0f);
    EXPECT_EQ(t.y, 32768 / 65535.0f);
    EXPECT_EQ(t.z, 1 / 65535.0f);
    EXPECT_EQ(t.w, 0.0f);
}

TEST(Texture, RegionErrors) {
    const gpu::DevicePtr device = gpu::make_device();
    const gpu::TexturePtr plain = make_texture(device, gpu::PixelFormat::RGBA8Unorm, 8, 8);
    const gpu::TexturePtr astc = make_texture(device, gpu::PixelFormat::ASTC_8x8_LDR, 20, 12);
    std::vector<uint8_t> bytes(4096);
    struct Case {
        const char* name;
        gpu::TexturePtr texture;
        gpu::Region region;
        uint32_t mip;
        uint64_t bytes_per_row;
        uint64_t length;
    };
    const Case cases[] = {
        {"past the right edge", plain, {4, 0, 5, 1}, 0, 64, 4096},
        {"origin outside", plain, {8, 0, 1, 1}, 0, 64, 4096},
        {"empty", plain, {0, 0, 0, 1}, 0, 64, 4096},
        {"mip 1", plain, {0, 0, 1, 1}, 1, 64, 4096},
        {"short rows", plain, {0, 0, 8, 1}, 0, 31, 4096},
        {"short source", plain, {0, 0, 8, 8}, 0, 32, 32 * 8 - 1},
        {"block origin not aligned", astc, {4, 0, 8, 8}, 0, 64, 4096},
        {"partial block inside", astc, {0, 0, 12, 8}, 0, 64, 4096},
        {"short block rows", astc, {0, 0, 20, 12}, 0, 47, 4096},
        {"short block source", astc, {0, 0, 20, 12}, 0, 48, 48 + 47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.texture->replace_region(c.region, c.mip, bytes.data(), c.bytes_per_row, c.length));
        EXPECT_FALSE(c.texture->get_bytes(bytes.data(), c.bytes_per_row, c.region, c.mip, c.length));
    }
    // Partial blocks are fine where they reach the texture's edge.
    EXPECT_TRUE(astc->replace_region({8, 8, 12, 4}, 0, bytes.data(), 32, 32));
    EXPECT_TRUE(astc->replace_region({0, 0, 20, 12}, 0, bytes.data(), 48, 96));
}

TEST(Texture, CreationLimitsAndFamilies) {
    const gpu::DevicePtr device = gpu::make_device();
    const gpu::DevicePtr family2 = gpu::make_device({.highest_family = 2});
    EXPECT_FALSE(make_texture(device, gpu::PixelFormat::RGBA8Unorm, 0, 4));
    EXPECT_FALSE(make_texture(device, gpu::PixelFormat::RGBA8Unorm, 16385, 4));
    EXPECT_FALSE(make_texture(device, gpu::PixelFormat::Invalid, 4, 4));
    EXPECT_FALSE(make_texture(device, gpu::PixelFormat::BC1_RGBA, 4, 4, true));
    EXPECT_TRUE(make_texture(device, gpu::PixelFormat::ASTC_4x4_HDR, 4, 4));
    EXPECT_FALSE(make_texture(family2, gpu::PixelFormat::ASTC_4x4_HDR, 4, 4));
    EXPECT_TRUE(make_texture(family2, gpu::PixelFormat::ASTC_8x8_LDR, 4, 4));
}

// ---------------------------------------------------------------- ASTC

struct AstcCodec {
    astcenc_context* context = nullptr;
    AstcCodec(astcenc_profile profile, unsigned block) {
        astcenc_config config{};
        EXPECT_EQ(astcenc_config_init(profile, block, block, 1, ASTCENC_PRE_FASTEST, 0, &config), ASTCENC_SUCCESS);
        EXPECT_EQ(astcenc_context_alloc(&config, 1, &context), ASTCENC_SUCCESS);
    }
    ~AstcCodec() { astcenc_context_free(context); }
};

struct AstcFormat {
    gpu::PixelFormat format;
    unsigned block;
    bool hdr;
};
constexpr AstcFormat astc_formats[] = {{gpu::PixelFormat::ASTC_8x8_LDR, 8, false},
                                       {gpu::PixelFormat::ASTC_6x6_LDR, 6, false},
                                       {gpu::PixelFormat::ASTC_4x4_HDR, 4, true}};

TEST(Texture, AstcUploadDecodesLikeAstcEncoder) {
    const gpu::DevicePtr device = gpu::make_device();
    std::mt19937 random(7);
    for (const AstcFormat c : astc_formats) {
        SCOPED_TRACE(gpu::format_name(c.format));
        const unsigned w = 37, h = 21;  // not multiples of any footprint
        const unsigned bx = (w + c.block - 1) / c.block, by = (h + c.block - 1) / c.block;
        AstcCodec codec(c.hdr ? ASTCENC_PRF_HDR : ASTCENC_PRF_LDR, c.block);
        const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
        std::vector<uint8_t> blocks(bx * by * 16);
        std::vector<uint8_t> pixels8(w * h * 4);
        std::vector<float> pixelsf(w * h * 4);
        for (unsigned i = 0; i < w * h * 4; ++i) {
            pixels8[i] = static_cast<uint8_t>((i / 4 % w) * 5 + (i / 4 / w) * 9 + random() % 40);
            pixelsf[i] = i % 4 == 3 ? 1.0f : static_cast<float>(random() % 1000) / 250.0f;  // up to 4.0
        }
        void* in_slices[] = {c.hdr ? static_cast<void*>(pixelsf.data()) : static_cast<void*>(pixels8.data())};
        astcenc_image in{w, h, 1, c.hdr ? ASTCENC_TYPE_F32 : ASTCENC_TYPE_U8, in_slices};
        ASSERT_EQ(astcenc_compress_image(codec.context, &in, &swizzle, blocks.data(), blocks.size(), 0),
                  ASTCENC_SUCCESS);

        std::vector<float> expected(w * h * 4);
        std::vector<uint8_t> expected8(w * h * 4);
        void* out_slices[] = {c.hdr ? static_cast<void*>(expected.data()) : static_cast<void*>(expected8.data())};
        astcenc_image out{w, h, 1, c.hdr ? ASTCENC_TYPE_F32 : ASTCENC_TYPE_U8, out_slices};
        ASSERT_EQ(astcenc_decompress_image(codec.context, blocks.data(), blocks.size(), &out, &swizzle, 0),
                  ASTCENC_SUCCESS);
        if (!c.hdr)
            for (size_t i = 0; i < expected.size(); ++i) expected[i] = expected8[i] / 255.0f;

        const gpu::TexturePtr texture = make_texture(device, c.format, w, h);
        ASSERT_TRUE(texture);
        ASSERT_TRUE(texture->replace_region({0, 0, w, h}, 0, blocks.data(), bx * 16, blocks.size()));
        bool saw_above_one = false;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                const gpu::float4 t = texture->texel(x, y);
                for (int k = 0; k < 4; ++k) {
                    ASSERT_EQ(t[k], expected[(y * w + x) * 4 + k]) << x << "," << y << " channel " << k;
                    saw_above_one = saw_above_one || t[k] > 1.0f;
                }
            }
        EXPECT_EQ(saw_above_one, c.hdr);
        std::vector<uint8_t> back(blocks.size());
        ASSERT_TRUE(texture->get_bytes(back.data(), bx * 16, {0, 0, w, h}, 0, back.size()));
        EXPECT_EQ(back, blocks);

        // Replacing one block decodes just that block again.
        std::vector<uint8_t> one(blocks.begin() + 16, blocks.begin() + 32);
        ASSERT_TRUE(texture->replace_region({0, 0, c.block, c.block}, 0, one.data(), 16, 16));
        EXPECT_EQ(texture->texel(0, 0)[0], texture->texel(c.block, 0)[0]);
        EXPECT_EQ(texture->texel(c.block * 2, 0)[0], expected[c.block * 2 * 4]);
    }
}

// Uploads decode in bands of block rows on the pool; whatever the thread count and whether the
// region spans whole rows or not, the texels are those of one whole-image astc-encoder call.
TEST(Texture, AstcDecodeIsTheSameForAnyThreadCountAndRegion) {
    const gpu::DevicePtr device = gpu::make_device();
    std::mt19937 random(11);
    for (const AstcFormat c : astc_formats) {
        SCOPED_TRACE(gpu::format_name(c.format));
        const unsigned w = 203, h = 131;  // many bands, ragged right and bottom blocks
        const unsigned bx = (w + c.block - 1) / c.block, by = (h + c.block - 1) / c.block;
        AstcCodec codec(c.hdr ? ASTCENC_PRF_HDR : ASTCENC_PRF_LDR, c.block);
        const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
        std::vector<float> pixels(w * h * 4);
        for (unsigned i = 0; i < w * h * 4; ++i)
            pixels[i] = static_cast<float>((i / 4 % w) * 3 + (i / 4 / w) * 2 + random() % 60) / (c.hdr ? 200.0f : 700.0f);
        void* in_slices[] = {pixels.data()};
        astcenc_image in{w, h, 1, ASTCENC_TYPE_F32, in_slices};
        std::vector<uint8_t> blocks(bx * by * 16);
        ASSERT_EQ(astcenc_compress_image(codec.context, &in, &swizzle, blocks.data(), blocks.size(), 0),
                  ASTCENC_SUCCESS);
        // Some blocks of any bytes at all: error blocks and odd modes decode alike too.
        for (int k = 0; k < 40; ++k)
            for (int b = 0; b < 16; ++b) blocks[(random() % (bx * by)) * 16 + b] = static_cast<uint8_t>(random());

        const size_t texel_bytes = c.hdr ? 4 : 1;
        std::vector<uint8_t> expected(w * h * 4 * texel_bytes);
        void* out_slices[] = {expected.data()};
        astcenc_image out{w, h, 1, c.hdr ? ASTCENC_TYPE_F32 : ASTCENC_TYPE_U8, out_slices};
        ASSERT_EQ(astcenc_decompress_image(codec.context, blocks.data(), blocks.size(), &out, &swizzle, 0),
                  ASTCENC_SUCCESS);
        // Texels compared as bits, so NaN error colours compare too.
        auto texel_bits = [&](const gpu::Texture& t) {
            std::vector<uint8_t> bits(expected.size());
            for (unsigned y = 0; y < h; ++y)
                for (unsigned x = 0; x < w; ++x) {
                    const gpu::float4 v = t.texel(x, y);
                    for (int k = 0; k < 4; ++k) {
                        const size_t at = ((y * w + x) * 4 + k) * texel_bytes;
                        const float value = v[k];
                        if (c.hdr)
                            std::memcpy(&bits[at], &value, 4);
                        else
                            bits[at] = gpu::float_to_unorm8(value);
                    }
                }
            return bits;
        };
        for (const int threads : {1, 2, 8}) {
            SCOPED_TRACE(threads);
            const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            const gpu::TexturePtr whole = make_texture(device, c.format, w, h);
            ASSERT_TRUE(whole->replace_region({0, 0, w, h}, 0, blocks.data(), bx * 16, blocks.size()));
            EXPECT_TRUE(texel_bits(*whole) == expected);

            // The same blocks uploaded as a left and a right part, the right one ragged.
            const gpu::TexturePtr parts = make_texture(device, c.format, w, h);
            const unsigned left = c.block * 3;
            ASSERT_TRUE(parts->replace_region({0, 0, left, h}, 0, blocks.data(), bx * 16, blocks.size()));
            ASSERT_TRUE(parts->replace_region({left, 0, w - left, h}, 0, blocks.data() + 3 * 16, bx * 16,
                                              blocks.size() - 3 * 16));
            EXPECT_TRUE(texel_bits(*parts) == expected);
        }
    }
}

// Memory of a released texture serves the next texture of the same size and format, cleared;
// other sizes get their own.
TEST(Texture, ReleasedMemoryIsReusedClearedOnlyForTheSameSize) {
    const gpu::DevicePtr device = gpu::make_device();
    const std::vector<uint8_t> blocks(5 * 3 * 16, 0xAB);
    auto upload = [&](uint64_t w, uint64_t h) {
        const gpu::TexturePtr t = make_texture(device, gpu::PixelFormat::ASTC_8x8_LDR, w, h);
        EXPECT_TRUE(t->replace_region({0, 0, w, h}, 0, blocks.data(), (w + 7) / 8 * 16, blocks.size()));
        return t->texel(w - 1, h - 1);
    };
    const gpu::float4 decoded = upload(40, 24);
    const uint64_t first = device->texture_allocations();
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(upload(40, 24), decoded);
    EXPECT_EQ(device->texture_allocations(), first);

    // Fresh textures read as zero even when their memory held a frame.
    const gpu::TexturePtr fresh = make_texture(device, gpu::PixelFormat::ASTC_8x8_LDR, 40, 24);
    EXPECT_EQ(device->texture_allocations(), first);
    EXPECT_EQ(fresh->texel(39, 23), gpu::float4{});
    std::vector<uint8_t> stored(blocks.size(), 1);
    ASSERT_TRUE(fresh->get_bytes(stored.data(), 5 * 16, {0, 0, 40, 24}, 0, stored.size()));
    EXPECT_EQ(stored, std::vector<uint8_t>(blocks.size(), 0));

    // The same block count in another shape, and another format of the same size, are not
    // handed the memory (their layouts differ); each decodes its own blocks.
    EXPECT_EQ(upload(24, 40), decoded);
    EXPECT_EQ(device->texture_allocations(), first + 1);
    const gpu::TexturePtr wide = make_texture(device, gpu::PixelFormat::RGBA8Unorm, 40, 24);
    EXPECT_EQ(wide->texel(0, 0), gpu::float4{});
    EXPECT_EQ(device->texture_allocations(), first + 2);

    // Recycled memory is cleared lazily: every way of looking at a texture that was not
    // uploaded whole sees zero where nothing was written.
    const std::vector<uint8_t> one_block(16, 0xAB);
    struct Look {
        const char* name;
        std::function<void(const gpu::TexturePtr&)> prepare;
        std::function<bool(const gpu::TexturePtr&)> zero_at_end;
    };
    const Look looks[] = {
        {"pixels", [](auto&) {},
         [](const gpu::TexturePtr& t) {
             std::vector<uint8_t> pixels(40 * 24 * 4, 1);
             return t->read_pixels(gpu::PixelFormat::RGBA8Unorm, pixels.data(), 40 * 4, pixels.size()) &&
                    pixels == std::vector<uint8_t>(pixels.size());
         }},
        {"a run of texels", [](auto&) {},
         [](const gpu::TexturePtr& t) {
             gpu::float4 run[40];
             t->texels(0, 23, 40, run);
             return std::all_of(run, run + 40, [](const gpu::float4& v) { return v == gpu::float4{}; });
         }},
        {"after a partial upload",
         [&](const gpu::TexturePtr& t) { ASSERT_TRUE(t->replace_region({0, 0, 8, 8}, 0, one_block.data(), 16, 16)); },
         [&](const gpu::TexturePtr& t) {
             std::vector<uint8_t> bytes(blocks.size(), 1);
             std::vector<uint8_t> expected(blocks.size(), 0);
             std::copy(one_block.begin(), one_block.end(), expected.begin());
             return t->get_bytes(bytes.data(), 5 * 16, {0, 0, 40, 24}, 0, bytes.size()) && bytes == expected &&
                    !(t->texel(0, 0) == gpu::float4{}) && t->texel(39, 23) == gpu::float4{};
         }},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        EXPECT_EQ(upload(40, 24), decoded);
        const uint64_t allocated = device->texture_allocations();
        const gpu::TexturePtr recycled = make_texture(device, gpu::PixelFormat::ASTC_8x8_LDR, 40, 24);
        EXPECT_EQ(device->texture_allocations(), allocated) << "not recycled";
        look.prepare(recycled);
        EXPECT_TRUE(look.zero_at_end(recycled));
    }
}

// Pixels read straight to 8 or 16 bits are exactly the texels as kernels see them, converted.
TEST(Texture, ReadPixelsEqualsConvertingEveryTexel) {
    const gpu::DevicePtr device = gpu::make_device();
    std::mt19937 random(5);
    struct Case {
        gpu::PixelFormat format;
        uint64_t w, h;
    };
    // 128 x 128 RGBA16 pixels hold every 16-bit value; 8 x 32 RGBA8 pixels every 8-bit one.
    const Case cases[] = {
        {gpu::PixelFormat::RGBA8Unorm, 8, 32},    {gpu::PixelFormat::BGRA8Unorm, 8, 32},
        {gpu::PixelFormat::RGBA16Unorm, 128, 128}, {gpu::PixelFormat::RGBA16Float, 37, 9},
        {gpu::PixelFormat::ASTC_8x8_LDR, 37, 21},  {gpu::PixelFormat::ASTC_4x4_HDR, 37, 21},
        {gpu::PixelFormat::BC1_RGBA, 37, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(gpu::format_name(c.format));
        const gpu::FormatInfo info = gpu::format_info(c.format);
        const uint64_t bx = (c.w + info.block_width - 1) / info.block_width;
        const uint64_t by = (c.h + info.block_height - 1) / info.block_height;
        std::vector<uint8_t> source(bx * by * info.block_bytes);
        for (size_t i = 0; i < source.size(); ++i) {
            if (c.format == gpu::PixelFormat::RGBA16Unorm)
                source[i] = static_cast<uint8_t>(i % 2 ? i / 2 >> 8 : i / 2);
            else if (info.block_bytes == 4 && !info.compressed)
                source[i] = static_cast<uint8_t>(i);
            else
                source[i] = static_cast<uint8_t>(random());
        }
        const gpu::TexturePtr t = make_texture(device, c.format, c.w, c.h);
        ASSERT_TRUE(t->replace_region({0, 0, c.w, c.h}, 0, source.data(), bx * info.block_bytes, source.size()));
        for (const bool wide : {false, true}) {
            const uint64_t pixel = wide ? 8 : 4, stride = c.w * pixel + 12;  // padded rows
            std::vector<uint8_t> expected(stride * c.h, 0xEE), got(stride * c.h, 0xEE);
            for (uint64_t y = 0; y < c.h; ++y)
                for (uint64_t x = 0; x < c.w; ++x) {
                    const gpu::float4 v = t->texel(x, y);
                    for (int k = 0; k < 4; ++k) {
                        uint8_t* at = &expected[y * stride + (x * 4 + k) * (wide ? 2 : 1)];
                        if (wide) {
                            const uint16_t u = gpu::float_to_unorm16(v[k]);
                            std::memcpy(at, &u, 2);
                        } else {
                            *at = gpu::float_to_unorm8(v[k]);
                        }
                    }
                }
            const gpu::PixelFormat as = wide ? gpu::PixelFormat::RGBA16Unorm : gpu::PixelFormat::RGBA8Unorm;
            ASSERT_TRUE(t->read_pixels(as, got.data(), stride, got.size()));
            EXPECT_TRUE(got == expected) << (wide ? "16-bit" : "8-bit");
            EXPECT_FALSE(t->read_pixels(as, got.data(), stride, got.size() - 13));
            EXPECT_FALSE(t->read_pixels(as, got.data(), c.w * pixel - 1, got.size()));
        }
        EXPECT_FALSE(t->read_pixels(gpu::PixelFormat::BGRA8Unorm, source.data(), c.w * 4, source.size()));
    }
}

// ---------------------------------------------------------------- BCn

// Independent per-texel reference: palette entries are computed on demand in double, from
// the 5/6-bit fields replicated into 8 bits.
double ref_565(uint16_t c, int channel) {
    const int bits[3] = {5, 6, 5}, shifts[3] = {11, 5, 0};
    const int v = c >> shifts[channel] & ((1 << bits[channel]) - 1);
    const int expanded = (v << (8 - bits[channel])) | (v >> (2 * bits[channel] - 8));
    return expanded / 255.0;
}

std::array<double, 4> ref_colour(const uint8_t* b, int texel, bool four_always) {
    const uint16_t c0 = static_cast<uint16_t>(b[0] | b[1] << 8), c1 = static_cast<uint16_t>(b[2] | b[3] << 8);
    const int index = (b[4 + texel / 4] >> (2 * (texel % 4))) & 3;
    std::array<double, 4> out{};
    for (int ch = 0; ch < 3; ++ch) {
        const double a = ref_565(c0, ch), z = ref_565(c1, ch);
        const bool four = four_always || c0 > c1;
        const double values[4] = {a, z, four ? (2 * a + z) / 3 : (a + z) / 2, four ? (a + 2 * z) / 3 : 0.0};
        out[ch] = values[index];
    }
    out[3] = (!four_always && c0 <= c1 && index == 3) ? 0.0 : 1.0;
    return out;
}

double ref_channel(const uint8_t* b, int texel) {
    const double r0 = b[0], r1 = b[1];
    const int bit = 16 + 3 * texel;
    const int index = static_cast<int>((b[bit / 8] | (bit / 8 + 1 < 8 ? b[bit / 8 + 1] << 8 : 0)) >> (bit % 8)) & 7;
    if (index == 0) return r0 / 255;
    if (index == 1) return r1 / 255;
    if (r0 > r1) return ((8 - index) * r0 + (index - 1) * r1) / 7 / 255;
    if (index == 6) return 0;
    if (index == 7) return 1;
    return ((6 - index) * r0 + (index - 1) * r1) / 5 / 255;
}

TEST(Bc, HandMadeBlocks) {
    gpu::float4 t[16];
    // Red and blue endpoints, indices 0,1,2,3 repeating.
    const uint8_t bc1_four[8] = {0x00, 0xF8, 0x1F, 0x00, 0xE4, 0xE4, 0xE4, 0xE4};
    gpu::bc::decode_bc1(bc1_four, t);
    EXPECT_EQ(t[0], (gpu::float4{1, 0, 0, 1}));
    EXPECT_EQ(t[1], (gpu::float4{0, 0, 1, 1}));
    EXPECT_FLOAT_EQ(t[2].x, 2.0f / 3);
    EXPECT_FLOAT_EQ(t[2].z, 1.0f / 3);
    EXPECT_FLOAT_EQ(t[3].x, 1.0f / 3);
    EXPECT_EQ(t[3].w, 1.0f);

    // colour0 <= colour1: three colours and transparent black.
    const uint8_t bc1_three[8] = {0x1F, 0x00, 0x00, 0xF8, 0xE4, 0xE4, 0xE4, 0xE4};
    gpu::bc::decode_bc1(bc1_three, t);
    EXPECT_FLOAT_EQ(t[2].x, 0.5f);
    EXPECT_FLOAT_EQ(t[2].z, 0.5f);
    EXPECT_EQ(t[3], (gpu::float4{0, 0, 0, 0}));

    // BC3's colour half keeps four colours even when colour0 <= colour1.
    uint8_t bc3[16] = {255, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(bc3 + 8, bc1_three, 8);
    gpu::bc::decode_bc3(bc3, t);
    EXPECT_FLOAT_EQ(t[3].x, 2.0f / 3);
    EXPECT_EQ(t[3].w, 1.0f);  // alpha index 0 = 255

    // BC4 eight-value and six-value palettes: indices 0..7 in the first eight texels.
    const uint8_t bc4_eight[8] = {200, 100, 0x88, 0xC6, 0xFA, 0, 0, 0};
    float v[16];
    gpu::bc::decode_bc4_channel(bc4_eight, v);
    const float eight[8] = {200, 100, (6 * 200 + 100) / 7.0f, (5 * 200 + 2 * 100) / 7.0f, (4 * 200 + 3 * 100) / 7.0f,
                            (3 * 200 + 4 * 100) / 7.0f, (2 * 200 + 5 * 100) / 7.0f, (200 + 6 * 100) / 7.0f};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(v[i], eight[i] / 255, 1e-6) << i;
    const uint8_t bc4_six[8] = {100, 200, 0x88, 0xC6, 0xFA, 0, 0, 0};
    gpu::bc::decode_bc4_channel(bc4_six, v);
    const float six[8] = {100, 200, (4 * 100 + 200) / 5.0f, (3 * 100 + 2 * 200) / 5.0f, (2 * 100 + 3 * 200) / 5.0f,
                          (100 + 4 * 200) / 5.0f, 0, 255};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(v[i], six[i] / 255, 1e-6) << i;
    EXPECT_EQ(v[8], 100 / 255.0f);

    gpu::bc::decode_bc4(bc4_eight, t);
    EXPECT_EQ(t[1], (gpu::float4{100 / 255.0f, 0, 0, 1}));
    uint8_t bc5[16];
    std::memcpy(bc5, bc4_eight, 8);
    std::memcpy(bc5 + 8, bc4_six, 8);
    gpu::bc::decode_bc5(bc5, t);
    EXPECT_NEAR(t[7].x, eight[7] / 255, 1e-6);
    EXPECT_EQ(t[7].y, 1.0f);
    EXPECT_EQ(t[6].y, 0.0f);
    EXPECT_EQ(t[6].z, 0.0f);
    EXPECT_EQ(t[6].w, 1.0f);
}

TEST(Bc, RandomBlocksMatchReference) {
    std::mt19937 random(1234);
    gpu::float4 t[16];
    for (int n = 0; n < 2000; ++n) {
        uint8_t block[16];
        for (uint8_t& b : block) b = static_cast<uint8_t>(random());
        if (n % 4 == 0) std::swap(block[0], block[2]);  // both colour modes and both palettes

        gpu::bc::decode_bc1(block, t);
        for (int i = 0; i < 16; ++i) {
            const auto r = ref_colour(block, i, false);
            for (int k = 0; k < 4; ++k) ASSERT_NEAR(t[i][k], r[k], 1e-6) << "bc1 " << n << " texel " << i;
        }
        gpu::bc::decode_bc3(block, t);
        for (int i = 0; i < 16; ++i) {
            const auto r = ref_colour(block + 8, i, true);
            for (int k = 0; k < 3; ++k) ASSERT_NEAR(t[i][k], r[k], 1e-6) << "bc3 " << n;
            ASSERT_NEAR(t[i].w, ref_channel(block, i), 1e-6) << "bc3 alpha " << n;
        }
        gpu::bc::decode_bc5(block, t);
        for (int i = 0; i < 16; ++i) {
            ASSERT_NEAR(t[i].x, ref_channel(block, i), 1e-6) << "bc5 " << n;
            ASSERT_NEAR(t[i].y, ref_channel(block + 8, i), 1e-6) << "bc5 " << n;
        }
    }
}

TEST(Bc, TextureUploadPlacesBlocksAndClipsEdges) {
    const gpu::DevicePtr device = gpu::make_device();
    // 6x5: 2x2 blocks, the right and bottom ones partly outside.
    const gpu::TexturePtr texture = make_texture(device, gpu::PixelFormat::BC4_RUnorm, 6, 5);
    ASSERT_TRUE(texture);
    uint8_t blocks[4][8] = {};
    for (int b = 0; b < 4; ++b) blocks[b][0] = blocks[b][1] = static_cast<uint8_t>(50 * (b + 1));
    ASSERT_TRUE(texture->replace_region({0, 0, 6, 5}, 0, blocks, 16, sizeof blocks));
    EXPECT_EQ(texture->texel(3, 3).x, 50 / 255.0f);
    EXPECT_EQ(texture->texel(4, 0).x, 100 / 255.0f);
    EXPECT_EQ(texture->texel(0, 4).x, 150 / 255.0f);
    EXPECT_EQ(texture->texel(5, 4).x, 200 / 255.0f);
}

// Block data comes from movies: any bytes at all must upload and decode. Invalid blocks give the
// format's error colour, which for ASTC HDR is NaN.
TEST(Texture, RandomBlocksDecodeSafely) {
    const gpu::DevicePtr device = gpu::make_device();
    std::mt19937 random(99);
    const gpu::PixelFormat formats[] = {gpu::PixelFormat::BC1_RGBA,     gpu::PixelFormat::BC3_RGBA,
                                        gpu::PixelFormat::BC4_RUnorm,   gpu::PixelFormat::BC5_RGUnorm,
                                        gpu::PixelFormat::BC7_RGBAUnorm, gpu::PixelFormat::ASTC_8x8_LDR,
                                        gpu::PixelFormat::ASTC_6x6_LDR, gpu::PixelFormat::ASTC_4x4_HDR};
    for (int round = 0; round < 40; ++round)
        for (const gpu::PixelFormat format : formats) {
            const gpu::FormatInfo info = gpu::format_info(format);
            const uint64_t w = 1 + random() % 40, h = 1 + random() % 30;
            const uint64_t bx = (w + info.block_width - 1) / info.block_width;
            const uint64_t by = (h + info.block_height - 1) / info.block_height;
            std::vector<uint8_t> blocks(bx * by * info.block_bytes);
            for (uint8_t& b : blocks) b = static_cast<uint8_t>(random());
            const gpu::TexturePtr texture = make_texture(device, format, w, h);
            ASSERT_TRUE(texture);
            ASSERT_TRUE(texture->replace_region({0, 0, w, h}, 0, blocks.data(), bx * info.block_bytes, blocks.size()))
                << gpu::format_name(format);
            if (info.hdr) continue;
            for (uint64_t y = 0; y < h; ++y)
                for (uint64_t x = 0; x < w; ++x) {
                    const gpu::float4 t = texture->texel(x, y);
                    for (int k = 0; k < 4; ++k) ASSERT_FALSE(std::isnan(t[k])) << gpu::format_name(format);
                }
        }
}

// ---------------------------------------------------------------- sampling

TEST(Texture, SamplingFollowsTexelCentres) {
    const gpu::DevicePtr device = gpu::make_device();
    // 2x2: red ramps left to right (0, 255), green top to bottom (0, 255).
    const uint8_t px[16] = {0, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 255, 255, 255, 0, 255};
    const gpu::TexturePtr texture = make_texture(device, gpu::PixelFormat::RGBA8Unorm, 2, 2);
    ASSERT_TRUE(texture->replace_region({0, 0, 2, 2}, 0, px, 8));
    const gpu::Sampler linear{gpu::Filter::Linear, gpu::Coordinates::Normalized};
    const gpu::Sampler nearest{gpu::Filter::Nearest, gpu::Coordinates::Normalized};
    const gpu::Sampler pixel{gpu::Filter::Nearest, gpu::Coordinates::Pixel};
    struct Case {
        gpu::Sampler sampler;
        float u, v, red, green;
    };
    const Case cases[] = {
        {linear, 0.25f, 0.25f, 0, 0},        // centre of texel (0, 0)
        {linear, 0.75f, 0.75f, 1, 1},        // centre of texel (1, 1)
        {linear, 0.5f, 0.25f, 0.5f, 0},      // halfway between centres
        {linear, 0.375f, 0.625f, 0.25f, 0.75f},
        {linear, 0.0f, 1.0f, 0, 1},          // clamped at the edges
        {linear, -3.0f, 7.0f, 0, 1},
        {nearest, 0.49f, 0.51f, 0, 1},
        {nearest, 0.5f, 0.0f, 1, 0},
        {nearest, 1.0f, 1.0f, 1, 1},         // the far edge clamps to the last texel
        {pixel, 1.5f, 0.5f, 1, 0},
        {pixel, 0.99f, 1.0f, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.u << ", " << c.v);
        const gpu::float4 s = texture->sample(c.sampler, c.u, c.v);
        EXPECT_FLOAT_EQ(s.x, c.red);
        EXPECT_FLOAT_EQ(s.y, c.green);
        EXPECT_FLOAT_EQ(s.w, 1.0f);
    }
}

TEST(Texture, StoresClampAndRound) {
    const gpu::DevicePtr device = gpu::make_device();
    const gpu::TexturePtr rgba8 = make_texture(device, gpu::PixelFormat::RGBA8Unorm, 1, 1, true);
    rgba8->store(0, 0, {-0.5f, 2.0f, 0.5f, 127.4f / 255});
    uint8_t px[4];
    ASSERT_TRUE(rgba8->get_bytes(px, 4, {0, 0, 1, 1}, 0, 4));
    EXPECT_EQ(px[0], 0);
    EXPECT_EQ(px[1], 255);
    EXPECT_EQ(px[2], 128);
    EXPECT_EQ(px[3], 127);

    const gpu::TexturePtr rgba16 = make_texture(device, gpu::PixelFormat::RGBA16Unorm, 1, 1, true);
    rgba16->store(0, 0, {0.5f, std::nanf(""), 1.5f, 1.0f / 65535 * 0.49f});
    uint8_t px16[8];
    ASSERT_TRUE(rgba16->get_bytes(px16, 8, {0, 0, 1, 1}, 0, 8));
    EXPECT_EQ(px16[0] | px16[1] << 8, 32768);
    EXPECT_EQ(px16[2] | px16[3] << 8, 0);
    EXPECT_EQ(px16[4] | px16[5] << 8, 65535);
    EXPECT_EQ(px16[6] | px16[7] << 8, 0);
}

// Sampling floors coordinates without the library call; every value must floor to the same bits.
TEST(Conversions, FastFloorIsFloorBitForBit) {
    const float cases[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 2.999f, -2.001f, 8388607.5f, -8388607.5f,
                           8388608.0f, -8388609.0f, 1e30f, -1e30f, std::ldexp(1.0f, -140), -std::ldexp(1.0f, -140),
                           std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    auto bits = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    };
    for (const float v : cases) EXPECT_EQ(bits(gpu::Texture::fast_floor(v)), bits(std::floor(v))) << v;
    EXPECT_TRUE(std::isnan(gpu::Texture::fast_floor(std::nanf(""))));
}

TEST(Conversions, HalfRoundsToNearestEven) {
    const float one = 1.0f;
    struct Case {
        float value;
        uint16_t half;
    };
    const Case cases[] = {
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {-0.0f, 0x8000},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},                       // below the halfway point to 65536
        {65520.0f, 0x7C00},                       // halfway: ties to even, which overflows
        {1e10f, 0x7C00},
        {one + std::ldexp(1.0f, -11), 0x3C00},      // tie, even stays
        {one + 3 * std::ldexp(1.0f, -11), 0x3C02},  // tie, odd rounds up
        {one + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},
        {std::ldexp(1.0f, -24), 0x0001},          // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},          // tie with zero
        {3 * std::ldexp(1.0f, -25), 0x0002},      // 1.5 ulp rounds to even 2
        {std::ldexp(1.0f, -14), 0x0400},          // smallest normal
        {std::ldexp(1023.5f, -24), 0x0400},       // rounds up from subnormal into normal
        {std::numeric_limits<float>::infinity(), 0x7C00},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu::float_to_half(c.value), c.half) << c.value;
    EXPECT_TRUE(std::isnan(gpu::half_to_float(gpu::float_to_half(std::nanf("")))));
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        if ((bits & 0x7C00) == 0x7C00 && (bits & 0x3FF)) continue;  // NaNs
        ASSERT_EQ(gpu::float_to_half(gpu::half_to_float(static_cast<uint16_t>(bits))), bits) << bits;
    }
}

}  // namespace
