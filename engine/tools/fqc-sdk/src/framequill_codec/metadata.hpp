#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace fqc {

// Only these three values can be represented; outside numbers are mapped or refused
// before a Metadata is built.
enum class Profile : std::uint8_t {
    astc8x8 = 0,
    astc6x6 = 1,
    hdr4x4 = 3,
};

std::optional<Profile> profile_from_number(std::uint32_t number);
std::uint32_t footprint(Profile profile);
std::string_view profile_name(Profile profile);
// Sample-entry type as its four bytes in file order.
std::string_view sample_entry_code(Profile profile);
std::optional<Profile> profile_from_sample_entry(std::string_view code);

inline constexpr std::uint32_t max_dimension = 16384;
inline constexpr std::uint64_t max_pixels = 67108864;

struct Metadata {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps_num = 0;
    std::uint32_t fps_den = 0;
    std::uint32_t alpha_depth = 0;
    std::uint32_t transfer = 0;
    std::uint32_t primaries = 0;
    Profile profile = Profile::astc8x8;

    Status validate() const;

    std::uint32_t footprint() const { return fqc::footprint(profile); }
    std::uint32_t blocks_wide() const;
    std::uint32_t blocks_high() const;
    std::uint32_t blocks() const;
    std::uint64_t min_packet_bytes() const;
    std::uint64_t max_packet_bytes() const;

    bool operator==(const Metadata&) const = default;
};

inline constexpr const char* metadata_error = "Invalid FQC dimensions, rate, profile or color metadata";

}  // namespace fqc
