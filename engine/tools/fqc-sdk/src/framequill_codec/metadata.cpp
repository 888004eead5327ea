#include "framequill_codec/metadata.hpp"

namespace fqc {

std::optional<Profile> profile_from_number(std::uint32_t number) {
    switch (number) {
        case 0: return Profile::astc8x8;
        case 1: return Profile::astc6x6;
        case 3: return Profile::hdr4x4;
        default: return std::nullopt;
    }
}

std::uint32_t footprint(Profile profile) {
    switch (profile) {
        case Profile::astc6x6: return 6;
        case Profile::hdr4x4: return 4;
        default: return 8;
    }
}

std::string_view profile_name(Profile profile) {
    switch (profile) {
        case Profile::astc6x6: return "FQC High Quality";
        case Profile::hdr4x4: return "FQC 10 Bit High";
        default: return "FQC Normal";
    }
}

std::uint32_t sample_bits(Profile profile) { return profile == Profile::hdr4x4 ? 16 : 8; }

std::uint32_t alpha_bits(Profile profile) { return profile == Profile::hdr4x4 ? 10 : 8; }

std::string_view sample_entry_code(Profile profile) {
    switch (profile) {
        case Profile::astc6x6: return "FQ06";
        case Profile::hdr4x4: return "FQH4";
        default: return "FQ08";
    }
}

std::optional<Profile> profile_from_sample_entry(std::string_view code) {
    if (code == "FQ08") return Profile::astc8x8;
    if (code == "FQ06") return Profile::astc6x6;
    if (code == "FQH4") return Profile::hdr4x4;
    return std::nullopt;
}

Status Metadata::validate() const {
    const bool ok = width >= 1 && width <= max_dimension && height >= 1 && height <= max_dimension &&
                    std::uint64_t{width} * height <= max_pixels && fps_num != 0 && fps_den != 0 &&
                    [&] {
                        const double rate = static_cast<double>(fps_num) / static_cast<double>(fps_den);
                        return rate >= 0.01 && rate <= 1000.0;
                    }() &&
                    (alpha_depth == 0 || alpha_depth == 8 || (alpha_depth == 10 && profile == Profile::hdr4x4)) &&
                    transfer <= code_of(Transfer::hlg) && primaries <= code_of(Primaries::bt2020);
    if (!ok) return invalid(metadata_error);
    return {};
}

std::uint32_t Metadata::blocks_wide() const {
    const std::uint32_t b = footprint();
    return static_cast<std::uint32_t>((std::uint64_t{width} + b - 1) / b);
}

std::uint32_t Metadata::blocks_high() const {
    const std::uint32_t b = footprint();
    return static_cast<std::uint32_t>((std::uint64_t{height} + b - 1) / b);
}

std::uint32_t Metadata::blocks() const {
    // Valid metadata keeps this far below 2^32; unvalidated sizes must not wrap into a small count.
    const std::uint64_t count = std::uint64_t{blocks_wide()} * blocks_high();
    return count > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(count);
}

std::uint64_t Metadata::min_packet_bytes() const {
    const std::uint64_t colour = 16 * std::uint64_t{blocks()};
    return profile == Profile::hdr4x4 ? colour + 16 : colour;
}

std::uint64_t Metadata::max_packet_bytes() const {
    const std::uint64_t colour = 16 * std::uint64_t{blocks()};
    if (profile != Profile::hdr4x4) return colour;
    const std::uint64_t alpha_bits = std::uint64_t{width} * height * alpha_depth;
    return colour + 16 + 4 * ((alpha_bits + 31) / 32);
}

}  // namespace fqc
