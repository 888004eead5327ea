#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/fixtures.hpp"

// Recordings joined end to end, as `cat a.ts b.ts > ab.ts` joins them, and where the flash and
// the beep of each part land in a conversion. Failures throw std::runtime_error: they are test
// set-up errors.
namespace fqc::testing {

// Joins files byte for byte. `counters_continue`: the MPEG-TS packet counters of each part after
// the first go on from where the part before left each PID's, as one recording's would, so the
// demuxer sees no jump (188-byte packets only).
void join_files(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& out,
                bool counters_continue = false);

// A copy of a movie with its clock moved on by `seconds`, its streams as they are.
void copy_with_clock_offset(const std::filesystem::path& movie, const std::filesystem::path& out, double seconds);

// How long the packets of a movie's first audio stream last together, in seconds.
double sound_length(const std::filesystem::path& movie);

// For each of the parts of a joined movie of flash_and_beep_sources() pictures, the pictures of
// part k being `parts[k]` of them in order: which picture is its flash and how long after it is
// shown the part's beep starts (NAN where the sound shows no beep for it).
struct PartSync {
    std::size_t flash = 0;
    double beep_after_flash = 0;
};
std::vector<PartSync> part_sync(const std::vector<std::uint8_t>& pictures, const std::vector<double>& times,
                                const std::vector<double>& onsets, const std::vector<std::size_t>& parts,
                                std::size_t frame_bytes);

}  // namespace fqc::testing
