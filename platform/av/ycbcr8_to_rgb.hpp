#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstddef>
#include <cstdint>

// 8-bit subsampled YCbCr into 8-bit RGB, the bytes swscale makes of it with the readers' flags
// (bilinear, full chroma interpolation, accurate rounding), bit for bit. swscale runs that road
// in generic C, a third of the CPU time of reading an H.264 movie as BGRA (28 ms for a 4K
// picture); the same integer arithmetic in vector lanes costs a few.
namespace av::detail {

// Whether convert_ycbcr8_to_rgb makes `destination` (BGRA or RGBA) of such pictures: planar or
// bi-planar 8-bit 4:2:0 and 4:2:2, at least 8 pixels each way, 4:2:0 at even sizes and 4:2:2
// at even widths (swscale's filters take other shapes where the chroma is 2 or 3 samples
// across or comes out of an odd size).
bool converts_ycbcr8_to_rgb(AVPixelFormat source, int width, int height, AVPixelFormat destination);

// Converts `source` into `destination` rows `stride` bytes apart, as swscale does after
// sws_setColorspaceDetails(sws_getCoefficients(matrix), full_range, ..., 0, 1 << 16, 1 << 16).
// `matrix`: an FFmpeg matrix code.
void convert_ycbcr8_to_rgb(const AVFrame& source, int matrix, bool full_range, AVPixelFormat destination,
                           std::uint8_t* rows, std::size_t stride);

}  // namespace av::detail
