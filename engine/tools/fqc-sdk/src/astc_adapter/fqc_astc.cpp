#include "astc_adapter/fqc_astc.h"

#include <astcenc.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

namespace {

std::atomic<std::uint64_t> contexts_created{0};

struct FqcAstcContext {
    astcenc_context* context = nullptr;
    FqcAstcContext() = default;
    FqcAstcContext(const FqcAstcContext&) = delete;
    FqcAstcContext& operator=(const FqcAstcContext&) = delete;
    ~FqcAstcContext() {
        if (context) astcenc_context_free(context);
    }
};

// astc-encoder 4.2 gives flag bit 1 the mask-map meaning, so encode contexts take no flags.
constexpr unsigned encode_flags = 0;
constexpr unsigned decode_flags = ASTCENC_FLG_DECOMPRESS_ONLY;

// Contexts are expensive to make and single-threaded: one per thread and purpose, kept until
// the thread ends.
thread_local std::unique_ptr<std::array<FqcAstcContext, 4>> ldr_table;
thread_local std::unique_ptr<std::array<FqcAstcContext, 2>> hdr_table;

astcenc_context* context_for(FqcAstcContext& holder, astcenc_profile profile, unsigned footprint, unsigned flags,
                             bool weight_alpha) {
    if (holder.context) return holder.context;
    astcenc_config config{};
    if (astcenc_config_init(profile, footprint, footprint, 1, ASTCENC_PRE_FASTEST, flags, &config) != ASTCENC_SUCCESS)
        return nullptr;
    if (weight_alpha) config.cw_a_weight = 2.0f;
    astcenc_context* context = nullptr;
    if (astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS || !context) {
        if (context) astcenc_context_free(context);
        return nullptr;
    }
    contexts_created.fetch_add(1, std::memory_order_relaxed);
    holder.context = context;
    return context;
}

bool ldr_arguments_ok(int width, int height, int footprint) {
    return width > 0 && height > 0 && (footprint == 6 || footprint == 8);
}

int ldr_slot(bool decode, int footprint) { return (decode ? 2 : 0) + (footprint == 6 ? 1 : 0); }

// astc-encoder loads blocks faster through the identity swizzle than through one that makes
// alpha 1; alpha bytes that are all 255 load as that same 1, so the blocks do not change.
bool alpha_is_full(const uint8_t* rgba, size_t pixels) {
    // One AND over whole pixels, which the compiler vectorises; alpha is each pixel's last byte.
    uint32_t all = 0xffffffffu;
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t pixel;
        std::memcpy(&pixel, rgba + 4 * i, sizeof pixel);
        all &= pixel;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&all);
    return bytes[3] == 255;
}

}  // namespace

extern "C" int fqc_astc_encode(int width, int height, int footprint, int has_alpha, const uint8_t* rgba,
                               uint8_t* blocks, size_t blocks_len) {
    if (!ldr_arguments_ok(width, height, footprint) || !rgba || !blocks) return -1;
    try {
        if (!ldr_table) ldr_table = std::make_unique<std::array<FqcAstcContext, 4>>();
        astcenc_context* context = context_for((*ldr_table)[ldr_slot(false, footprint)], ASTCENC_PRF_LDR,
                                               static_cast<unsigned>(footprint), encode_flags, true);
        if (!context) return -2;
        void* slices[1] = {const_cast<uint8_t*>(rgba)};
        astcenc_image image{static_cast<unsigned>(width), static_cast<unsigned>(height), 1, ASTCENC_TYPE_U8, slices};
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        const bool own_alpha = has_alpha || alpha_is_full(rgba, pixels);
        const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B,
                                      own_alpha ? ASTCENC_SWZ_A : ASTCENC_SWZ_1};
        return astcenc_compress_image(context, &image, &swizzle, blocks, blocks_len, 0);
    } catch (...) {
        return -3;
    }
}

extern "C" int fqc_astc_decode(int width, int height, int footprint, const uint8_t* blocks, size_t blocks_len,
                               uint8_t* rgba) {
    if (!ldr_arguments_ok(width, height, footprint) || !rgba || !blocks) return -1;
    try {
        if (!ldr_table) ldr_table = std::make_unique<std::array<FqcAstcContext, 4>>();
        astcenc_context* context = context_for((*ldr_table)[ldr_slot(true, footprint)], ASTCENC_PRF_LDR,
                                               static_cast<unsigned>(footprint), decode_flags, true);
        if (!context) return -2;
        void* slices[1] = {rgba};
        astcenc_image image{static_cast<unsigned>(width), static_cast<unsigned>(height), 1, ASTCENC_TYPE_U8, slices};
        const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
        return astcenc_decompress_image(context, blocks, blocks_len, &image, &swizzle, 0);
    } catch (...) {
        return -3;
    }
}

extern "C" int fqc_hdr_rgb(unsigned width, unsigned height, unsigned direction, const void* input, void* output,
                           size_t blocks_len) {
    if (width == 0 || height == 0 || direction > 1 || !input || !output) return -1;
    const std::uint64_t expected = ((std::uint64_t{width} + 3) / 4) * ((std::uint64_t{height} + 3) / 4) * 16;
    if (blocks_len != expected) return -1;
    try {
        if (!hdr_table) hdr_table = std::make_unique<std::array<FqcAstcContext, 2>>();
        const bool decode = direction == 1;
        astcenc_context* context = context_for((*hdr_table)[direction], ASTCENC_PRF_HDR_RGB_LDR_A, 4,
                                               decode ? decode_flags : encode_flags, false);
        if (!context) return -2;
        const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_1};
        void* slices[1] = {decode ? output : const_cast<void*>(input)};
        astcenc_image image{width, height, 1, ASTCENC_TYPE_F32, slices};
        if (!decode) {
            const int result = astcenc_compress_image(context, &image, &swizzle, static_cast<uint8_t*>(output),
                                                      blocks_len, 0);
            astcenc_compress_reset(context);
            return result;
        }
        const int result = astcenc_decompress_image(context, static_cast<const uint8_t*>(input), blocks_len, &image,
                                                    &swizzle, 0);
        astcenc_decompress_reset(context);
        return result;
    } catch (...) {
        return -3;
    }
}

extern "C" uint64_t fqc_astc_contexts_created(void) { return contexts_created.load(std::memory_order_relaxed); }
