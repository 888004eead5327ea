#pragma once

// Whole-image ASTC compression and decompression on the CPU, over astc-encoder.
// Returns 0 on success, -1 for bad arguments, -2 when a codec context could not be
// created, -3 when the library threw, or astc-encoder's own error code.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int fqc_astc_encode(int width, int height, int footprint, int has_alpha, const uint8_t* rgba,
                    uint8_t* blocks, size_t blocks_len);
int fqc_astc_decode(int width, int height, int footprint, const uint8_t* blocks, size_t blocks_len,
                    uint8_t* rgba);
// direction 0: float RGBA image -> 4x4 HDR blocks; direction 1: blocks -> float RGBA (alpha 1.0).
int fqc_hdr_rgb(unsigned width, unsigned height, unsigned direction, const void* input, void* output,
                size_t blocks_len);

// Codec contexts this process has created; lets callers see that contexts are per thread and reused.
uint64_t fqc_astc_contexts_created(void);

#ifdef __cplusplus
}
#endif
