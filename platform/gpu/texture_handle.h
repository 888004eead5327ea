#pragma once

// A texture as the C interface lends it: opaque, with just enough to read it back.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FqTexture FqTexture;

uint32_t fq_texture_width(const FqTexture* texture);
uint32_t fq_texture_height(const FqTexture* texture);
// The pixel-format code (gpu::PixelFormat); 0 for NULL.
uint32_t fq_texture_format(const FqTexture* texture);
// Copies the whole texture, rows bytes_per_row apart (for compressed formats, rows of
// blocks). Returns 1, or 0 when an argument is NULL or the destination is too small.
int fq_texture_get_bytes(const FqTexture* texture, void* destination, size_t bytes_per_row, size_t capacity);
// A borrower that keeps a lent texture past the lender's next call takes a reference, and
// gives it back with release.
void fq_texture_retain(FqTexture* texture);
void fq_texture_release(FqTexture* texture);

#ifdef __cplusplus
}

#include "gpu.hpp"

namespace gpu {
// The handle of a texture owned elsewhere; valid while that owner keeps it.
FqTexture* lend(const TexturePtr& texture);
Texture* from_handle(FqTexture* texture);
}  // namespace gpu
#endif
