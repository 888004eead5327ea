#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "framequill_codec/metadata.hpp"

// The colour the SDK stores (fqcf and FqcInfo codes) under every name it meets: the media
// layer's format-description text, the ISO/IEC 23091-2 code point of colr atoms, and the
// ffprobe name of the stream probe document. Anything not here is refused.
namespace fqc {

struct ColourName {
    std::uint32_t code;
    // Empty where the media layer has no text of its own for the row.
    std::string_view media;
    std::uint16_t iso;
    std::string_view ffprobe;
};

// The BT.2020 curves are BT.709's at more bits, so they store as BT.709. The first row of a
// code gives its colr code point.
inline constexpr ColourName transfer_names[] = {
    {code_of(Transfer::linear), "Linear", 8, "linear"},
    {code_of(Transfer::srgb), "IEC_sRGB", 13, "iec61966-2-1"},
    {code_of(Transfer::bt709), "ITU_R_709_2", 1, "bt709"},
    {code_of(Transfer::bt709), "ITU_R_2020", 14, "bt2020-10"},
    {code_of(Transfer::bt709), "", 15, "bt2020-12"},
    {code_of(Transfer::pq), "SMPTE_ST_2084_PQ", 16, "smpte2084"},
    {code_of(Transfer::hlg), "ITU_R_2100_HLG", 18, "arib-std-b67"},
};

inline constexpr ColourName primaries_names[] = {
    {code_of(Primaries::bt709), "ITU_R_709_2", 1, "bt709"},
    {code_of(Primaries::p3), "P3_D65", 12, "smpte432"},
    {code_of(Primaries::bt2020), "ITU_R_2020", 9, "bt2020"},
};

// ISO/IEC 23091-2's "unspecified".
inline constexpr std::uint16_t unspecified_colour = 2;

template <std::size_t N>
constexpr const ColourName* colour_by_media(const ColourName (&table)[N], std::string_view media) {
    for (const ColourName& row : table)
        if (!row.media.empty() && row.media == media) return &row;
    return nullptr;
}

template <std::size_t N>
constexpr const ColourName* colour_by_ffprobe(const ColourName (&table)[N], std::string_view name) {
    for (const ColourName& row : table)
        if (row.ffprobe == name) return &row;
    return nullptr;
}

template <std::size_t N>
constexpr std::uint16_t colour_iso(const ColourName (&table)[N], std::uint32_t code) {
    for (const ColourName& row : table)
        if (row.code == code) return row.iso;
    return unspecified_colour;
}

// The stored code of a media-layer text; 0 (unknown) for none, nullopt for a text not in the table.
template <std::size_t N>
constexpr std::optional<std::uint32_t> colour_code(const ColourName (&table)[N], const std::optional<std::string_view>& media) {
    if (!media) return 0;
    const ColourName* row = colour_by_media(table, *media);
    if (!row) return std::nullopt;
    return row->code;
}

}  // namespace fqc
