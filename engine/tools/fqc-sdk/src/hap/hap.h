#ifndef FRAMEQUILL_HAP_H
#define FRAMEQUILL_HAP_H

/* Hap frames: one or two block-compressed textures, each optionally split into chunks
 * and passed through snappy. Every function works on caller-owned buffers, keeps no
 * state between calls and may be called from any thread. Frames handed to HapDecode
 * and HapGetFrameTextureCount are untrusted: every section and chunk is bounds-checked. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Texture formats, named by their OpenGL internal-format values (YCoCg has none). */
enum {
    HAP_FORMAT_YCOCG_DXT5 = 0x01,
    HAP_FORMAT_RGB_DXT1 = 0x83F0,
    HAP_FORMAT_RGBA_DXT5 = 0x83F3,
    HAP_FORMAT_A_RGTC1 = 0x8DBB,
    HAP_FORMAT_RGBA_BPTC = 0x8E8C
};

enum {
    HAP_COMPRESSOR_NONE = 0,
    HAP_COMPRESSOR_SNAPPY = 1
};

enum {
    HAP_RESULT_OK = 0,
    HAP_RESULT_BAD_ARGUMENTS = 1,
    HAP_RESULT_BUFFER_TOO_SMALL = 2,
    HAP_RESULT_BAD_FRAME = 3,
    HAP_RESULT_INTERNAL_ERROR = 4
};

/* A frame holds one texture, or two in a multiple-image frame (YCoCg colour + alpha). */
#define HAP_MAX_TEXTURES 2

/* Runs work(context, i) for every i in [0, count) and returns when all have finished.
 * HapDecode uses it to decompress the chunks of a texture in parallel; without one the
 * chunks are decompressed in order on the calling thread. */
typedef void (*HapWorkFunction)(void* context, unsigned int index);
typedef void (*HapParallelCallback)(HapWorkFunction work, void* context, unsigned int count, void* info);

/* Upper bound of the encoded frame size for these textures, or 0 when they cannot be
 * encoded (no or too many textures, an unknown format, a zero chunk count, a size beyond
 * what a frame can record). */
size_t HapMaxEncodedLength(unsigned int count, const size_t* texture_bytes, const unsigned int* texture_formats,
                           const unsigned int* chunk_counts);

/* Encodes count textures into one frame. With a chunk count above 1 a texture is split
 * into that many chunks of near-equal size, each compressed on its own; a chunk that
 * snappy does not shrink is stored as it is. */
unsigned int HapEncode(unsigned int count, const void* const* textures, const size_t* texture_bytes,
                       const unsigned int* texture_formats, const unsigned int* compressors,
                       const unsigned int* chunk_counts, void* output, size_t output_bytes, size_t* output_bytes_used);

/* Decodes texture `index` of a frame into output: its blocks, its byte count and format.
 * callback may be NULL. The outputs are written only on success. */
unsigned int HapDecode(const void* frame, size_t frame_bytes, unsigned int index, HapParallelCallback callback,
                       void* info, void* output, size_t output_bytes, size_t* output_bytes_used,
                       unsigned int* texture_format);

/* Number of textures in a frame (1 or 2); written only on success. */
unsigned int HapGetFrameTextureCount(const void* frame, size_t frame_bytes, unsigned int* texture_count);

#ifdef __cplusplus
}
#endif

#endif
