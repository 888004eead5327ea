#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace fqc::notch::testing {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::uint16_t>;

struct Rgba16 {
    std::uint16_t r, g, b, a;
};

Samples flat_frame(std::uint32_t w, std::uint32_t h, Rgba16 colour);
// Smooth diagonal ramps in each channel: small ranges per block.
Samples gradient_frame(std::uint32_t w, std::uint32_t h);
Samples noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed);

std::uint32_t le32(const Bytes& bytes, std::size_t at);
std::uint64_t le64(const Bytes& bytes, std::size_t at);

struct Unpacked {
    std::uint32_t storage = 0;
    Bytes payload;
};
// The payload of an NLC1 packet, inflated by liblz4 itself; nothing when the packet's
// fields disagree with its length or the block does not inflate to U bytes.
std::optional<Unpacked> unpack(const Bytes& packet);

// 12-bit BT.709 values of one pixel, in double precision as an independent reference.
struct Ycc {
    double y, cb, cr;
};
Ycc reference_ycc(const Samples& frame, std::size_t pixel);

}  // namespace fqc::notch::testing
