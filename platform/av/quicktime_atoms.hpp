#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What the layer reads of a QuickTime movie's own atoms where FFmpeg keeps it to itself: each
// track's sample description, the colour it states by code points, and whether it has an edit list.
namespace av::detail {

// The children of a sample description entry, by type.
using AtomChildren = std::map<std::string, std::vector<std::uint8_t>>;

// The colour code points a 'colr' atom of type nclc or nclx states.
struct ColourAtom {
    int primaries, transfer, matrix;
    // nclx only: its full-range flag.
    std::optional<bool> full_range;
};

struct TrackAtoms {
    AtomChildren sample_description;
    // The first colr atom of the sample description that describes colour by code points.
    std::optional<ColourAtom> colour;
    bool has_edit_list = false;
};

// Track id → the children of the first sample description entry of that track, the colour it
// states, and whether the track has an edit list; read from the movie atom within a sane bound.
std::map<std::int32_t, TrackAtoms> track_atoms(const std::filesystem::path& path);

}  // namespace av::detail
