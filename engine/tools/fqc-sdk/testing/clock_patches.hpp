#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

// Copies of a movie with some of its container's times moved, byte for byte, as a stray bit, a
// wrapped clock or a careless muxer leaves them. Failures throw std::runtime_error: they are test
// set-up errors.
namespace fqc::testing {

// Adds `ticks` (of the 90 kHz clock, wrapping at 33 bits) to the PTS and DTS of the MPEG-TS video
// PES packets `first` to `last`, counted from 0. Returns how many video PES packets there are.
int shift_video_pes(const std::filesystem::path& ts, const std::filesystem::path& out, int first, int last,
                    std::int64_t ticks);

// Adds `ticks` (of the 90 kHz clock) to the PTS and DTS of the MPEG-TS audio PES packet `index`,
// counted from 0. Returns how many audio PES packets there are.
int shift_audio_pes(const std::filesystem::path& ts, const std::filesystem::path& out, int index, std::int64_t ticks);

// Adds `milliseconds` to the timestamps of the FLV video tags from `first` on, counted from 0,
// wrapping at 32 bits as FLV's clock does. Returns how many video tags there are.
int shift_flv_video_tags(const std::filesystem::path& flv, const std::filesystem::path& out, int first,
                         std::int32_t milliseconds);

// Adds `milliseconds` to the timecode of Matroska block `index` (counted from 0) of track 1, and
// writes `duration_ms` into the header's duration when given. Returns how many such blocks there are.
int shift_matroska_block(const std::filesystem::path& mkv, const std::filesystem::path& out, int index,
                         int milliseconds, std::optional<double> duration_ms = std::nullopt);

// Sets the scale and rate of an AVI's first video stream header ('strh'): rate / scale frames a second.
void set_avi_video_rate(const std::filesystem::path& avi, const std::filesystem::path& out, std::uint32_t scale,
                        std::uint32_t rate);

// The clocks moved the ways a source meets, each made from a clean write_transport_stream movie
// of 40 pictures in the container `container` names.
struct MovedClock {
    const char* name;
    const char* container;
    void (*patch)(const std::filesystem::path& clean, const std::filesystem::path& patched);
};
const std::vector<MovedClock>& moved_clocks();
// Writes a clock's clean movie and its patched copy into `dir`: {clean, patched}.
std::pair<std::filesystem::path, std::filesystem::path> write_moved_clock(const MovedClock& clock,
                                                                          const std::filesystem::path& dir);

}  // namespace fqc::testing
