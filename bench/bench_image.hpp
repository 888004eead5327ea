#pragma once

#include <cstdint>
#include <vector>

namespace fqbench {

// A deterministic picture with smooth gradients, edges and fine texture, closer to
// camera footage than noise or flat colour.
std::vector<std::uint8_t> natural_rgba8(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

}  // namespace fqbench
