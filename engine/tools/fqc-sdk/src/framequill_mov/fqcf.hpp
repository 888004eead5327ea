#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "framequill_mov/atoms.hpp"

namespace fqc::mov {

// What an FQC sample entry's fqcf atom carries beside its version word.
struct FqcfFields {
    std::uint32_t alpha_depth = 0;
    std::uint32_t transfer = 0;
    std::uint32_t primaries = 0;
};

inline constexpr std::size_t fqcf_payload_size = 16;

// The atom's payload: version 1, then the three fields, each a big-endian word.
Bytes fqcf_payload(const FqcfFields& fields);
// None for a payload of another size or version.
std::optional<FqcfFields> parse_fqcf(ByteView payload);

}  // namespace fqc::mov
