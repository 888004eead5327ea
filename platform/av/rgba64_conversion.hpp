#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/av/pixel_buffer.hpp"

// 16-bit RGBA into the layer's 8-bit RGB and YCbCr formats, rounded to nearest. swscale reads
// RGB deeper than 8 bits as if its full scale were 255 << 8, so its YCbCr from such RGB comes
// out too bright (up to 3.5 codes of 10-bit luma near white), and it reaches 8-bit RGB only
// through YCbCr; composed frames and other deep RGB pictures are converted here instead.
namespace av::detail {

// Whether convert_rgba64 makes the format: 'BGRA', 'v210', 'y416', 'x420' and '420v'.
bool converts_from_rgba64(FourCC format);

// Converts `destination`'s width × height pixels of 16-bit little-endian RGBA rows, `stride`
// bytes apart, into `destination`. YCbCr is made at video range with `matrix` (an FFmpeg
// matrix code the layer reads; any other is read as BT.709); chroma is subsampled as swscale
// subsamples it on the layer's other roads, so composed and plain outputs agree. Alpha goes
// into 'BGRA' and 'y416' and is dropped elsewhere.
void convert_rgba64(const std::uint8_t* rows, std::size_t stride, PixelBuffer& destination, int matrix);

}  // namespace av::detail
