#pragma once

// The SDK-internal C family over the system media frameworks. Messages go into the
// caller's text buffer (snprintf semantics with "%s"), never into the last-error slot.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FqcSource FqcSource;

// Frames arrive as packed RGBA, 8 bits a channel, or 16-bit little-endian when `wide`.
FqcSource* fqc_source_open(const char* path, uint32_t width, uint32_t height, bool wide, char* error,
                           size_t error_capacity, double fps);
// 1: a frame was written; 0: end of stream; -1: failure.
int32_t fqc_source_read(FqcSource* source, uint8_t* dst, size_t dst_len, char* error, size_t error_capacity);
void fqc_source_close(FqcSource* source);

// 0 with the NUL-terminated stream probe JSON in `json`; -1 with the message in `error`.
int32_t fqc_source_probe(const char* path, char* json, size_t json_capacity, char* error, size_t error_capacity);
// 0 when `destination` holds a QuickTime movie with all audio tracks of `source`, copied.
int32_t fqc_source_export_audio(const char* source, const char* destination, char* error, size_t error_capacity);

#ifdef __cplusplus
}
#endif
