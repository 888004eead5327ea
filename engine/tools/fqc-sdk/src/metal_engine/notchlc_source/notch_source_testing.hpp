#pragma once

#include <cstdint>
#include <vector>

// Hand-made NotchLC frames whose every field the test chooses, to show the decoder's edges.
namespace fqc::notch_source_testing {

using Bytes = std::vector<std::uint8_t>;

struct LumaBlock {
    std::uint16_t y_min = 0, y_max = 4095;
    std::uint8_t bits[4] = {1, 1, 1, 1};  // per pixel row, 1 to 4
    std::uint8_t values[16] = {};         // raster order inside the block
};

struct Descriptor {
    std::uint8_t u0 = 128, v0 = 128, u1 = 128, v1 = 128;
    std::uint32_t indices = 0;
};

struct ChromaRecord {
    std::uint16_t is8x8 = 0, escape = 0;
    std::vector<Descriptor> descriptors{Descriptor{}};
};

struct AlphaBlock {
    std::uint32_t modes = 0;
    std::uint8_t a0 = 0, a1 = 0;
    std::uint64_t indices = 0;  // 3 bits per cell
};

struct HandFrame {
    std::uint32_t width = 0, height = 0;
    std::vector<LumaBlock> luma;       // ceil(W/4) × ceil(H/4), raster order
    std::vector<ChromaRecord> chroma;  // ceil(W/16) × ceil(H/16)
    std::vector<AlphaBlock> alpha;     // empty: no alpha
};

// Neutral chroma, no alpha, every luma block the same.
HandFrame uniform_frame(std::uint32_t width, std::uint32_t height, const LumaBlock& block = {});

struct BuiltPayload {
    Bytes payload;
    // Byte positions, for tests that corrupt one table.
    std::uint32_t uv_offsets = 0, uv_data = 0, y_controls = 0, a_controls = 0, y_data = 0;
};
BuiltPayload build_payload(const HandFrame& frame);

Bytes stored_packet(const Bytes& payload);

std::uint32_t le32(const Bytes& bytes, std::size_t at);
void set_le32(Bytes& bytes, std::size_t at, std::uint32_t value);

}  // namespace fqc::notch_source_testing
