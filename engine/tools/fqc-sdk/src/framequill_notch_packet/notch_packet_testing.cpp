#include "framequill_notch_packet/notch_packet_testing.hpp"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace fqc::notch::testing {

Samples flat_frame(std::uint32_t w, std::uint32_t h, Rgba16 colour) {
    Samples s(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < s.size(); i += 4) {
        s[i] = colour.r;
        s[i + 1] = colour.g;
        s[i + 2] = colour.b;
        s[i + 3] = colour.a;
    }
    return s;
}

Samples gradient_frame(std::uint32_t w, std::uint32_t h) {
    Samples s(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t i = (std::size_t{y} * w + x) * 4;
            const double fx = w > 1 ? double(x) / (w - 1) : 0.0, fy = h > 1 ? double(y) / (h - 1) : 0.0;
            s[i] = static_cast<std::uint16_t>(65535.0 * fx);
            s[i + 1] = static_cast<std::uint16_t>(65535.0 * fy);
            s[i + 2] = static_cast<std::uint16_t>(65535.0 * (1.0 - 0.5 * (fx + fy)));
            s[i + 3] = 65535;
        }
    return s;
}

Samples noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Samples s(std::size_t{w} * h * 4);
    for (auto& v : s) v = static_cast<std::uint16_t>(rng());
    return s;
}

std::uint32_t le32(const Bytes& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | bytes.at(at + i);
    return v;
}

std::uint64_t le64(const Bytes& bytes, std::size_t at) {
    return std::uint64_t{le32(bytes, at)} | std::uint64_t{le32(bytes, at + 4)} << 32;
}

std::optional<Unpacked> unpack(const Bytes& packet) {
    if (packet.size() < 16) return std::nullopt;
    const std::uint32_t u = le32(packet, 4), s = le32(packet, 8);
    if (packet.size() != 16 + std::size_t{s}) return std::nullopt;
    Unpacked out;
    out.storage = le32(packet, 12);
    if (out.storage == 2) {
        if (s != u) return std::nullopt;
        out.payload.assign(packet.begin() + 16, packet.end());
        return out;
    }
    if (out.storage != 1) return std::nullopt;
    out.payload.resize(u);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(packet.data() + 16),
                                      reinterpret_cast<char*>(out.payload.data()), static_cast<int>(s),
                                      static_cast<int>(u));
    if (n != static_cast<int>(u)) return std::nullopt;
    return out;
}

Ycc reference_ycc(const Samples& frame, std::size_t pixel) {
    const double r = frame[4 * pixel] / 65535.0, g = frame[4 * pixel + 1] / 65535.0, b = frame[4 * pixel + 2] / 65535.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {4095.0 * y, (b - y) / 1.8556 * 4095.0 + 2048.0, (r - y) / 1.5748 * 4095.0 + 2048.0};
}

}  // namespace fqc::notch::testing
