#pragma once

// Colour cross-checks: known RGB pictures, sources made from them by the ffmpeg tool in each
// common tagging, and FFmpeg's reading of any movie honouring its tags.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fqc::testing {

// Two frames of packed 8-bit RGB: a natural-looking picture (smooth gradients with fine noise)
// and then a saturated colour chart, whose patches a swapped matrix visibly shifts.
std::vector<std::uint8_t> colour_reference(int width, int height);
// The reference halved in each direction, each pixel the mean of its 2x2 block, as a scaling
// conversion is expected to give.
std::vector<std::uint8_t> halved(const std::vector<std::uint8_t>& rgb, int width, int height);

struct ColourSource {
    const char* name;
    int width, height;
    // An ffmpeg rate, e.g. "25" or "24000/1001".
    const char* rate;
    // ffmpeg output arguments that encode and tag the reference.
    std::string arguments;
    // PQ: the SDR-only profiles refuse it.
    bool hdr = false;
    // How FFmpeg must be told to read it, where its tags live where FFmpeg does not look.
    std::string reading = {};
    // The primaries and transfer its pixels are in, by FFmpeg's names: what every output must
    // be tagged with.
    const char* primaries = "unknown";
    const char* transfer = "unknown";
    // Tags FFmpeg's writers do not make, put into the bytes afterwards: the three codes of
    // every colr atom, and the matrix code of every ProRes frame header.
    std::optional<std::array<std::uint16_t, 3>> colr = {};
    int header_matrix = -1;
};

// Test names print a source by its name.
inline void PrintTo(const ColourSource& source, std::ostream* out) { *out << source.name; }

// The taggings a source is found in: BT.601 and BT.709 YCbCr at SD and HD, BT.2020 PQ 10 bit,
// full range, sRGB, untagged RGB at SD and HD; and the awkward ones: primaries and transfer
// without a matrix, a stream or frame headers that contradict the colr atom, a colr atom saying
// "unspecified", and reserved codes in a colr atom or a frame header.
const std::vector<ColourSource>& colour_sources();

// Writes the reference as the movie `source` describes.
void write_colour_source(const std::filesystem::path& movie, const ColourSource& source);

// Every frame of a movie as FFmpeg reads it honouring the file's tags, packed 8-bit RGB. Untagged
// YCbCr is read by the convention for its size (BT.709 above standard definition), as the
// media layer and the system players read it; `reading` (scale filter options) overrides both.
std::vector<std::uint8_t> ffmpeg_rgb(const std::filesystem::path& movie, const std::string& reading = {});

// Every picture of a movie once, in presentation order, as FFmpeg decodes it, packed 8-bit RGB
// (ffmpeg_rgb's reading repeats or drops pictures to keep a constant rate).
std::vector<std::uint8_t> ffmpeg_pictures(const std::filesystem::path& movie);
// The brightest of packed 8-bit RGB frames.
std::size_t brightest_frame(const std::vector<std::uint8_t>& rgb, std::size_t frame_bytes);
// The first frame of `a` that looks more like a neighbour of the same frame of `b` than like it
// (by PSNR): one shown twice, or out of its place; none when every frame is where it belongs.
std::optional<std::size_t> misplaced_frame(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                           std::size_t frame_bytes);

// A movie of flash_and_beep_sources() as FFmpeg reads it: its pictures, each once, which of them
// is the flash, and how long after the flash is shown the beep starts.
struct FlashAndBeep {
    std::vector<std::uint8_t> pictures;
    std::vector<double> times;
    std::size_t flash = 0;
    double beep_after_flash = 0;
    // The mean frame duration, in seconds.
    double frame = 0;
};
FlashAndBeep read_flash_and_beep(const std::filesystem::path& movie, std::size_t frame_bytes);

// The reading of a NotchLC movie: FFmpeg's NotchLC decoder tags its planes as RGB (an identity
// matrix) whatever the movie's colr atom says, and its tools then take them for BT.601 YCbCr,
// or for G, B and R; they are full-range BT.709 YCbCr, as our colr atom says.
inline constexpr const char* notchlc_reading = "in_color_matrix=bt709:in_range=full";

// PSNR over RGB of frame `index` of two packed 8-bit RGB frame sequences of `frame_bytes`
// each; 0 when either lacks the frame.
double frame_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t frame_bytes,
                  std::size_t index);
// The lowest frame_psnr over the first `frames` frames, and the first frame that has it.
struct WorstFrame {
    double psnr = 99;
    std::size_t index = 0;
};
WorstFrame worst_frame(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t frame_bytes,
                       std::size_t frames);

// The primaries and transfer a movie's tags name as FFmpeg reads them, each written as the
// first name of its row in the SDK's colour table ("bt2020-10" reads as "bt709", which the SDK
// stores it as); "unknown" where nothing is named.
struct ColourTags {
    std::string primaries, transfer;
    bool operator==(const ColourTags&) const = default;
};
inline void PrintTo(const ColourTags& tags, std::ostream* out) { *out << tags.primaries << "/" << tags.transfer; }
ColourTags movie_tags(const std::filesystem::path& movie);
// What a source's outputs must carry.
ColourTags source_tags(const ColourSource& source);

struct StreamTiming {
    double duration = 0;
    double rate = 0;
    long frames = 0;
};
// The first video stream's duration, average rate and sample count as ffprobe reads them.
StreamTiming stream_timing(const std::filesystem::path& movie);

}  // namespace fqc::testing
