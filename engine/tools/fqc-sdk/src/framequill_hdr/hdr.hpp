#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "metadata.hpp"

namespace fqc::hdr {

// HDR4 packets: the profile-3 frame layout (colour blocks plus an optional alpha plane).
Status validate(const Metadata& meta, std::span<const std::uint32_t> words);
Result<std::vector<std::uint32_t>> encode(const Metadata& meta, std::span<const std::uint16_t> rgba16);
Result<std::vector<std::uint16_t>> decode(const Metadata& meta, std::span<const std::uint32_t> words);

}  // namespace fqc::hdr
