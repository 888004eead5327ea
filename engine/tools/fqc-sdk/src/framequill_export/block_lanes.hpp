#pragma once

// The block kernels of the Hap and DXV 3 encoders, eight blocks at a time (framequill_lanes),
// in a baseline and an AVX2 build that give the same bytes.

#include <cstddef>
#include <cstdint>

#include "framequill_export/packets.hpp"
#include "framequill_lanes/lanes.hpp"

namespace fqc::packets {

using Lanes = Block[lanes::width];

struct BlockKernels {
    // The blocks of eight consecutive blocks in one row, from the first block's top-left pixel
    // of RGBA bytes rows `stride` bytes apart; colour premultiplied by alpha when asked.
    void (*gather)(const std::uint8_t* origin, std::size_t stride, bool premultiply, lanes::Area& r, lanes::Area& g,
                   lanes::Area& b, lanes::IntArea& a);
    // BC1 of each lane's block of 0..255 values, as bc1() codes one.
    void (*bc1)(const lanes::Area& r, const lanes::Area& g, const lanes::Area& b, Lanes& out);
    // BC4 of each lane's 16 values 0..255, as bc4() codes one.
    void (*bc4)(const lanes::IntArea& values, Lanes& out);
    // Hap Q's scaled YCoCg in place: r, g and b become Co, Cg and the scale byte, y the luma.
    void (*scaled_ycocg)(lanes::Area& r, lanes::Area& g, lanes::Area& b, lanes::IntArea& y);
};

namespace base {
extern const BlockKernels block_kernels;
}  // namespace base
namespace avx2 {
extern const BlockKernels block_kernels;
}  // namespace avx2

// The build this processor runs.
inline const BlockKernels& chosen_block_kernels() {
    static const BlockKernels& kernels = lanes::has_avx2() ? avx2::block_kernels : base::block_kernels;
    return kernels;
}

// encode_blocks on the given build, so tests can hold the two to the same bytes.
Result<std::vector<std::uint8_t>> encode_blocks_with(const BlockKernels& kernels, std::string_view fourcc,
                                                     std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, bool alpha);

}  // namespace fqc::packets
