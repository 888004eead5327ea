#include "texture_handle.h"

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
