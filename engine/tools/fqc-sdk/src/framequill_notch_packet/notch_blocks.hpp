#pragma once

#include <array>
#include <cstdint>

namespace fqc::notch {

// Pixel j of a 4x4 area is column j % 4, row j / 4.
using Area = std::array<float, 16>;

struct LumaBlock {
    std::uint32_t control = 0;  // y_min | y_max << 12 | 0xFF << 24
    std::uint64_t indices = 0;  // 4-bit index of pixel j in bits 4j..4j+3
};

// Block of unrounded 12-bit luma to min/max and 16-level indices.
LumaBlock code_luma_block(const Area& luma);

// The 12-bit value an 8-bit chroma endpoint stands for.
constexpr int expand_endpoint(int e) { return e * 16 + e % 16; }

struct ChromaSubBlock {
    std::array<std::uint8_t, 4> endpoints{};  // u0, v0, u1, v1
    std::uint32_t indices = 0;                // 2-bit index of pixel j in bits 2j, 2j+1
};

// 4x4 sub-block of unrounded 12-bit Cb and Cr to two endpoint pairs and 4-level indices.
ChromaSubBlock code_chroma_subblock(const Area& cb, const Area& cr);

}  // namespace fqc::notch
