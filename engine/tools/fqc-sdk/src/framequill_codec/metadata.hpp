#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "framequill_codec/error.hpp"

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
// Bits per sample of the RGBA frames the profile's encoder takes and its decoder gives back.
std::uint32_t sample_bits(Profile profile);
// Bits per sample of the profile's alpha plane.
std::uint32_t alpha_bits(Profile profile);

// The colour codes of the fqcf atom and FqcInfo; a Metadata keeps the raw number, since a
// file may hold any.
enum class Transfer : std::uint32_t { unknown = 0, linear = 1, srgb = 2, bt709 = 3, pq = 4, hlg = 5 };
enum class Primaries : std::uint32_t { unknown = 0, bt709 = 1, p3 = 2, bt2020 = 3 };

constexpr std::uint32_t code_of(Transfer transfer) { return static_cast<std::uint32_t>(transfer); }
constexpr std::uint32_t code_of(Primaries primaries) { return static_cast<std::uint32_t>(primaries); }
constexpr bool is_hdr_transfer(std::uint32_t transfer) {
    return transfer == code_of(Transfer::pq) || transfer == code_of(Transfer::hlg);
}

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
