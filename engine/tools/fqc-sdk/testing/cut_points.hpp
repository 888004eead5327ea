#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "testing/fixtures.hpp"

// Recordings cut off anywhere, as a recording that stopped or a download that broke off leaves
// them: right after any of their pictures' samples, a reference picture whose B-pictures were still
// to come as well as a B-picture, or inside one; and the pictures such a cut holds whole.
namespace fqc::testing {

struct CutPoint {
    // The source's name and where it is cut.
    std::string name;
    std::filesystem::path file;
    // How many of FFmpeg's pictures of the cut, in presentation order, come before the first one
    // whose sample the file does not hold whole, or that would follow a hole where such a picture
    // belonged: the pictures the cut recording converts to.
    std::size_t whole_pictures = 0;
    // The frame duration, in seconds.
    double frame = 0;
    // Whether the last sample it holds whole is a reference picture whose B-pictures are lost.
    bool after_reference = false;
};

// Copies beside `movie`, cut right after each of the samples `first` to `last` of its first video
// stream, in decoding order counted from 0, so that each keeps those samples whole; `movie` is a
// transport stream, Matroska, MP4, QuickTime or FLV movie at a constant rate.
std::vector<CutPoint> cuts_after_samples(const std::filesystem::path& movie, int first, int last);
// A copy beside a movie cut off after `fraction` of its bytes, inside a sample as often as not.
CutPoint cut_at_fraction(const std::filesystem::path& movie, double fraction);

// A Matroska recording of more than 16 MiB (12 s of 1280x720 H.264 with B-pictures, and AAC) made
// in `dir` and cut off at 80 %: its index, at the end, went with the cut, and its header still
// names the whole recording's length.
CutPoint large_matroska_cut(const std::filesystem::path& dir);

// Everyday recordings with sound (flash_and_beep_sources(), H.264 with B-pictures as x264 makes
// them by default), cut off at several points past the flash and the beep: right after each of a
// run of samples (`first` to `last`) that holds reference pictures and B-pictures, and part-way
// into the file (`fraction`, 0 for none).
struct CutRecording {
    FlashAndBeepSource source;
    int first = 0, last = 0;
    double fraction = 0;
};
inline void PrintTo(const CutRecording& recording, std::ostream* out) { *out << recording.source.name; }
const std::vector<CutRecording>& cut_recordings();
// The recording made in `dir`, and its cuts.
std::vector<CutPoint> cut_recording(const std::filesystem::path& dir, const CutRecording& recording);

}  // namespace fqc::testing
