#pragma once

// The whole frames of a raw file of fixed-size frames, read into memory for the rate tools.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace fqbench {

inline std::vector<std::vector<std::uint8_t>> raw_frames(const std::string& path, std::size_t frame_bytes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::vector<std::uint8_t>> frames;
    for (;;) {
        std::vector<std::uint8_t> frame(frame_bytes);
        if (!in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame_bytes))) break;
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace fqbench
