#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framequill_bytes/byte_order.hpp"

// The foreign video formats the SDK reads natively and the export encoder writes, by their
// sample-entry codes. The media layer keeps its own list: it stands for the system's.
namespace fqc {

enum class ForeignFamily { hap, dxv, notch };

struct ForeignCode {
    // Four bytes in file order.
    std::string_view code;
    ForeignFamily family;
    // Decoded by the SDK's media decoder and the video decoder extension.
    bool read;
    // Written by the export encoder; `name` is then the sample entry's compressor name.
    bool written;
    // The format can carry alpha.
    bool alpha;
    std::string_view name;
    // Bits per sample of the RGBA frames its encoder takes and its decoder gives back.
    std::uint32_t sample_bits;

    // As a number, first character in the high byte.
    constexpr std::uint32_t number() const { return load_be32(code); }
};

inline constexpr ForeignCode foreign_codes[] = {
    {"Hap1", ForeignFamily::hap, true, true, false, "HAP", 8},
    {"Hap5", ForeignFamily::hap, true, true, true, "HAP Alpha", 8},
    {"HapY", ForeignFamily::hap, true, true, false, "HAP Q", 8},
    {"HapM", ForeignFamily::hap, true, true, true, "HAP Q Alpha", 8},
    {"Hap7", ForeignFamily::hap, true, false, true, "", 8},
    {"DXD3", ForeignFamily::dxv, true, true, true, "DXV 3", 8},
    {"DXDI", ForeignFamily::dxv, true, false, true, "", 8},
    {"nclc", ForeignFamily::notch, true, true, true, "NotchLC", 16},
};

constexpr const ForeignCode* find_foreign_code(std::string_view code) {
    for (const ForeignCode& row : foreign_codes) {
        if (row.code == code) return &row;
    }
    return nullptr;
}

constexpr const ForeignCode* find_foreign_code(std::uint32_t number) {
    for (const ForeignCode& row : foreign_codes) {
        if (row.number() == number) return &row;
    }
    return nullptr;
}

// The largest packet a foreign track may hold at this frame size: room for a worst-case
// texture plus its container's overhead.
constexpr std::uint64_t max_foreign_packet_bytes(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t{width} * height * 16 + (std::uint64_t{1} << 20);
}

// The codes of one family, each as its four characters, in table order.
template <ForeignFamily family>
constexpr auto foreign_family_codes() {
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (const ForeignCode& row : foreign_codes) n += row.family == family ? 1 : 0;
        return n;
    }();
    std::array<std::array<char, 4>, count> out{};
    std::size_t at = 0;
    for (const ForeignCode& row : foreign_codes) {
        if (row.family != family) continue;
        for (std::size_t i = 0; i < 4; ++i) out[at][i] = row.code[i];
        ++at;
    }
    return out;
}

}  // namespace fqc
