#include "platform/gpu/texture_handle.h"

namespace gpu {

// A C borrower's reference is a shared owner parked in the texture itself.
struct TextureHolds {
    static void retain(Texture& texture) {
        std::lock_guard lock(texture.holds_mutex_);
        texture.holds_.push_back(texture.shared_from_this());
    }
    static void release(Texture& texture) {
        std::shared_ptr<Texture> last;
        {
            std::lock_guard lock(texture.holds_mutex_);
            if (texture.holds_.empty()) return;
            last = std::move(texture.holds_.back());
            texture.holds_.pop_back();
        }
        // `last` may be the final owner; the texture goes only after its lock is released.
    }
};

FqTexture* lend(const TexturePtr& texture) { return reinterpret_cast<FqTexture*>(texture.get()); }

Texture* from_handle(FqTexture* texture) { return reinterpret_cast<Texture*>(texture); }

}  // namespace gpu

// The C codes are the platform's numbers, so a format reads the same on both sides.
static_assert(FQ_TEXTURE_FORMAT_RGBA8_UNORM == static_cast<uint32_t>(gpu::PixelFormat::RGBA8Unorm));
static_assert(FQ_TEXTURE_FORMAT_BGRA8_UNORM == static_cast<uint32_t>(gpu::PixelFormat::BGRA8Unorm));
static_assert(FQ_TEXTURE_FORMAT_RGBA16_UNORM == static_cast<uint32_t>(gpu::PixelFormat::RGBA16Unorm));
static_assert(FQ_TEXTURE_FORMAT_RGBA16_FLOAT == static_cast<uint32_t>(gpu::PixelFormat::RGBA16Float));
static_assert(FQ_TEXTURE_FORMAT_BC1_RGBA == static_cast<uint32_t>(gpu::PixelFormat::BC1_RGBA));
static_assert(FQ_TEXTURE_FORMAT_BC3_RGBA == static_cast<uint32_t>(gpu::PixelFormat::BC3_RGBA));
static_assert(FQ_TEXTURE_FORMAT_BC4_R_UNORM == static_cast<uint32_t>(gpu::PixelFormat::BC4_RUnorm));
static_assert(FQ_TEXTURE_FORMAT_BC5_RG_UNORM == static_cast<uint32_t>(gpu::PixelFormat::BC5_RGUnorm));
static_assert(FQ_TEXTURE_FORMAT_BC7_RGBA_UNORM == static_cast<uint32_t>(gpu::PixelFormat::BC7_RGBAUnorm));
static_assert(FQ_TEXTURE_FORMAT_ASTC_6X6_LDR == static_cast<uint32_t>(gpu::PixelFormat::ASTC_6x6_LDR));
static_assert(FQ_TEXTURE_FORMAT_ASTC_8X8_LDR == static_cast<uint32_t>(gpu::PixelFormat::ASTC_8x8_LDR));
static_assert(FQ_TEXTURE_FORMAT_ASTC_4X4_HDR == static_cast<uint32_t>(gpu::PixelFormat::ASTC_4x4_HDR));

namespace {
const gpu::Texture* as_texture(const FqTexture* texture) { return reinterpret_cast<const gpu::Texture*>(texture); }
}  // namespace

extern "C" {

uint32_t fq_texture_width(const FqTexture* texture) {
    return texture ? static_cast<uint32_t>(as_texture(texture)->width()) : 0;
}

uint32_t fq_texture_height(const FqTexture* texture) {
    return texture ? static_cast<uint32_t>(as_texture(texture)->height()) : 0;
}

uint32_t fq_texture_format(const FqTexture* texture) {
    return texture ? static_cast<uint32_t>(as_texture(texture)->pixel_format()) : 0;
}

int fq_texture_get_bytes(const FqTexture* texture, void* destination, size_t bytes_per_row, size_t capacity) {
    if (!texture || !destination) return 0;
    const gpu::Texture& t = *as_texture(texture);
    try {
        return t.get_bytes(destination, bytes_per_row, gpu::Region{0, 0, t.width(), t.height()}, 0, capacity) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int fq_texture_get_pixels(const FqTexture* texture, uint32_t format, void* destination, size_t bytes_per_row,
                          size_t capacity) {
    if (!texture || !destination) return 0;
    const bool wide = format == FQ_TEXTURE_FORMAT_RGBA16_UNORM;
    if (!wide && format != FQ_TEXTURE_FORMAT_RGBA8_UNORM) return 0;
    const gpu::Texture& t = *as_texture(texture);
    try {
        return t.read_pixels(wide ? gpu::PixelFormat::RGBA16Unorm : gpu::PixelFormat::RGBA8Unorm, destination,
                             bytes_per_row, capacity)
                   ? 1
                   : 0;
    } catch (...) {
        return 0;
    }
}

void fq_texture_retain(FqTexture* texture) {
    if (!texture) return;
    try {
        gpu::TextureHolds::retain(*gpu::from_handle(texture));
    } catch (...) {
    }
}

void fq_texture_release(FqTexture* texture) {
    if (texture) gpu::TextureHolds::release(*gpu::from_handle(texture));
}

}  // extern "C"
