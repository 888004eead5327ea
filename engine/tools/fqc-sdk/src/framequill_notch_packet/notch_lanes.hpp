#pragma once

// The NotchLC encoder's arithmetic, eight blocks at a time (framequill_lanes), in a baseline and
// an AVX2 build that give the same bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "framequill_codec/error.hpp"

#include "framequill_lanes/lanes.hpp"
#include "framequill_notch_packet/notch_blocks.hpp"

namespace fqc::notch {

struct NotchKernels {
    // Unrounded, unclamped 12-bit BT.709 Y, Cb and Cr of `count` RGBA16 pixels.
    void (*convert)(const std::uint16_t* rgba, std::size_t count, float* y, float* cb, float* cr);
    // Eight consecutive blocks of one plane from the first one's top-left value, rows `stride`
    // values apart.
    void (*gather)(const float* origin, std::size_t stride, lanes::Area& out);
    // code_luma_block of each lane's block.
    void (*luma)(const lanes::Area& luma, LumaBlock (&out)[lanes::width]);
    // code_chroma_subblock of each lane's sub-block.
    void (*chroma)(const lanes::Area& cb, const lanes::Area& cr, ChromaSubBlock (&out)[lanes::width]);
};

namespace base {
extern const NotchKernels notch_kernels;
}  // namespace base
namespace avx2 {
extern const NotchKernels notch_kernels;
}  // namespace avx2

// The build this processor runs.
inline const NotchKernels& chosen_notch_kernels() {
    static const NotchKernels& kernels = lanes::has_avx2() ? avx2::notch_kernels : base::notch_kernels;
    return kernels;
}

}  // namespace fqc::notch

namespace fqc {

// encode_notch on the given build, so tests can hold the two to the same bytes.
Result<std::vector<std::uint8_t>> encode_notch_with(const notch::NotchKernels& kernels,
                                                    std::span<const std::uint16_t> samples, std::uint32_t width,
                                                    std::uint32_t height);

}  // namespace fqc
