#ifndef FRAMEQUILL_DXV_PACKET_H
#define FRAMEQUILL_DXV_PACKET_H

/* CPU decoding of DXV 3 packets into raw texture blocks. Pure functions over
 * caller-owned buffers: nothing is retained between calls, any thread may call. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FRAMEQUILL_DXV_OK = 0,
    FRAMEQUILL_DXV_NULL_ARGUMENT = -1,
    FRAMEQUILL_DXV_SHORT_PACKET = -2,
    FRAMEQUILL_DXV_PAYLOAD_SIZE_MISMATCH = -9,
    FRAMEQUILL_DXV_UNSUPPORTED_TEXTURE = -10,
    FRAMEQUILL_DXV_OUTPUT_TOO_SMALL = -11,
    FRAMEQUILL_DXV_SHORT_RAW_PAYLOAD = -12,
    FRAMEQUILL_DXV_INVALID_DXT1_STREAM = -14,
    FRAMEQUILL_DXV_INVALID_DXT5_STREAM = -15,
    FRAMEQUILL_DXV_INVALID_YCG6_STREAM = -18
};

/* Texture kinds reported by the decoder, whatever the byte order of the tag. */
enum {
    FRAMEQUILL_DXV_TEXTURE_DXT1 = 1, /* BC1 blocks */
    FRAMEQUILL_DXV_TEXTURE_DXT5 = 2, /* BC3 blocks */
    FRAMEQUILL_DXV_TEXTURE_YCG6 = 3  /* BC4 luma plane, then a half-size BC5 chroma plane */
};

int framequill_dxv_decode_packet(const uint8_t* packet, size_t packet_len, uint32_t width, uint32_t height,
                                 uint8_t* out, size_t out_capacity, uint32_t* texture_kind, size_t* out_len);

/* As above; a YCoCg-6 packet works in the caller's scratch when scratch and scratch_len
 * are both non-zero, and in a buffer of its own otherwise. */
int framequill_dxv_decode_packet_with_scratch(const uint8_t* packet, size_t packet_len, uint32_t width,
                                              uint32_t height, uint8_t* out, size_t out_capacity,
                                              uint32_t* texture_kind, size_t* out_len, uint8_t* scratch,
                                              size_t scratch_len);

/* Scratch a YCoCg-6 packet needs; 0 for any other packet or unusable arguments. */
size_t framequill_dxv_scratch_size_for_packet(const uint8_t* packet, size_t packet_len, uint32_t width,
                                              uint32_t height);

/* Where a block row of a compressed DXT1 stream starts: its first op or literal, and the
 * op-word state carried into it. */
typedef struct FramequillDxvRowJob {
    uint32_t stream_offset;
    uint32_t ops_left;
    uint32_t op_word;
    uint32_t first_word;
    uint32_t word_count;
} FramequillDxvRowJob;

/* block_count consecutive BC1 blocks equal to (color_word, index_word). */
typedef struct FramequillDxvFillCommand {
    uint32_t first_block;
    uint32_t block_count;
    uint32_t color_word;
    uint32_t index_word;
} FramequillDxvFillCommand;

/* out_reserved is always set to 0. Counts are written only on success. */
int framequill_dxv_build_dxt1_row_jobs(const uint8_t* packet, size_t packet_len, uint32_t width, uint32_t height,
                                       FramequillDxvRowJob* jobs, size_t capacity, size_t* out_job_count,
                                       size_t* out_decoded_size, size_t* out_reserved);

int framequill_dxv_build_dxt1_fill_commands(const uint8_t* packet, size_t packet_len, uint32_t width,
                                            uint32_t height, FramequillDxvFillCommand* commands,
                                            size_t capacity, size_t* out_command_count,
                                            size_t* out_decoded_size);

#ifdef __cplusplus
}
#endif

#endif
