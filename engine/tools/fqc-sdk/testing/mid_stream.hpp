#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

// Recordings as people come by them that start away from a picture a decoder can start from (a
// transport stream recorded from mid-way, a stream copy trimmed between key frames), and movies
// whose container counts frames while the pictures come reordered (AVI with B-frames). Made by
// the ffmpeg tool at test time; failures throw std::runtime_error: they are test set-up errors.
namespace fqc::testing {

struct MidStreamSource {
    const char* name;
    // Its file name; the extension picks the container.
    const char* file;
    // The ffmpeg tool's encoder options for both streams of the whole recording.
    const char* codecs;
    enum class Made {
        // As the ffmpeg tool writes it.
        whole,
        // A transport stream with its first part dropped at a packet boundary, inside the video
        // sample 1.5 s in: a recording started there.
        cut,
        // That cut copied into the container the name asks for as it stands (no picture dropped).
        copied,
        // A stream copy of the whole movie from 2.5 s on, which starts at the key frame before and
        // hides what lies before 2.5 s by an edit.
        trimmed,
    } made;
};
inline void PrintTo(const MidStreamSource& source, std::ostream* out) { *out << source.name; }

// Each holds 160x96 pictures at 25 fps, FFmpeg's test picture with every frame's brightness shifted
// by its own amount, and a white flash and a 1 kHz beep made at the same instant, in the part
// FFmpeg shows: H.264 with B-frames in a transport stream (closed GOPs, open GOPs and periodic
// intra refresh with recovery points), in Matroska and trimmed into MP4; H.264 and MPEG-4 part 2
// with B-frames in AVI.
const std::vector<MidStreamSource>& mid_stream_sources();
// The first of them made as `made` says.
const MidStreamSource& mid_stream_source(MidStreamSource::Made made);
inline constexpr int mid_stream_width = 160, mid_stream_height = 96;

// Such a movie as it must come out of a conversion: the pictures FFmpeg shows, each once (packed
// RGB), how many, which of them is the flash, and how long after it is shown the beep starts: as
// FFmpeg reads it, except in AVI, whose pictures FFmpeg presents as many frames late as their
// decoder reorders, where the two were made at the same instant.
struct MidStreamMovie {
    std::vector<std::uint8_t> pictures;
    std::size_t count = 0;
    std::size_t flash = 0;
    double beep_after_flash = 0;
};
// Makes the movie at `path` and reads it.
MidStreamMovie make_mid_stream(const std::filesystem::path& path, const MidStreamSource& source);

// A raw H.264 stream recorded from mid-way (the cut's video alone, as it stands).
void write_mid_stream_h264(const std::filesystem::path& path);

// A copy beside a movie whose container stores each sample whole (Matroska, MP4), named `name`,
// with the middle 16 bytes of one video sample inverted: the first of 64 bytes or more (no picture
// that repeats the one before) presented `seconds` or more after the first picture FFmpeg shows.
std::filesystem::path damaged_picture_copy(const std::filesystem::path& movie, double seconds, const std::string& name);

}  // namespace fqc::testing
