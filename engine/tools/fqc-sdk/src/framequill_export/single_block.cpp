// One block alone goes through the lane kernels in every lane, so it gets the bytes it would
// get inside a frame.

#include "framequill_export/block_lanes.hpp"
#include "framequill_export/packets.hpp"

namespace fqc::packets {

Block bc1(std::span<const std::uint8_t, 64> pixels) {
    alignas(32) lanes::Area r, g, b;
    for (int j = 0; j < 16; ++j)
        for (int l = 0; l < lanes::width; ++l) {
            r[j][l] = pixels[4 * j];
            g[j][l] = pixels[4 * j + 1];
            b[j][l] = pixels[4 * j + 2];
        }
    Lanes out;
    chosen_block_kernels().bc1(r, g, b, out);
    return out[0];
}

Block bc4(std::span<const std::uint8_t, 16> values) {
    alignas(32) lanes::IntArea v;
    for (int j = 0; j < 16; ++j)
        for (int l = 0; l < lanes::width; ++l) v[j][l] = values[j];
    Lanes out;
    chosen_block_kernels().bc4(v, out);
    return out[0];
}

}  // namespace fqc::packets
