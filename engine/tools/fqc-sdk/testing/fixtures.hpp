#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

// Tiny movies with exactly known pictures, timing and tags, written through libavformat and
// libavcodec at test time. Failures throw std::runtime_error: they are test set-up errors.
namespace fqc::testing {

struct VideoSpec {
    // An FFmpeg encoder name: rawvideo, qtrle, png, prores_ks, libx264, hap, ...
    std::string encoder = "rawvideo";
    // The pixel format the encoder is fed (converted from the test pattern).
    std::string pix_fmt = "bgra";
    // Encoder options, e.g. {"profile", "4444"} for prores_ks or {"format", "hap"} for hap.
    std::map<std::string, std::string> options;
    int width = 16;
    int height = 8;
    // Track timescale and frame step in its units: 25 and 1 is 25 fps, 30000 and 1001 is 29.97.
    int timescale = 25;
    std::int64_t frame_duration = 1;
    int frames = 3;
    // Presentation time of the first frame, in timescale units (a late first frame).
    std::int64_t start = 0;
    // Frames left out (by index), leaving holes in the timing.
    std::vector<int> dropped;
    // The test pattern is 16 bits per channel instead of 8.
    bool deep = false;
    // FFmpeg's names ("bt709", "smpte432", "tv", ...); empty leaves the tag unspecified.
    std::string primaries, transfer, matrix, range;
    int sar_num = 0, sar_den = 0;
    // "progressive", "tt", "bb", ... ; empty leaves it unknown.
    std::string field_order;
    // Counter-clockwise degrees written as the track's display matrix; 0 writes none.
    double rotation = 0;
    // A sample entry code to use instead of the muxer's choice, e.g. "avc1".
    std::string tag;
    // A single solid colour instead of the pattern, RGBA 8-bit.
    std::optional<std::array<std::uint8_t, 4>> solid;
};

struct AudioSpec {
    std::string encoder = "pcm_s16le";
    int sample_rate = 48000;
    int channels = 2;
    double seconds = 0.2;
    // Tone frequency, so tracks can be told apart.
    double frequency = 440;
};

struct ClipSpec {
    std::optional<VideoSpec> video = VideoSpec{};
    std::vector<AudioSpec> audio;
};

void write_clip(const std::filesystem::path& path, const ClipSpec& spec);

// A movie made by the ffmpeg tool in the container its name asks for; by default an MPEG-TS,
// whose muxer starts its clock at 1.4 s, holding H.264 with B-frames. 29.97 fps of FFmpeg's
// test picture with every frame's brightness shifted by its own amount (so frames cannot be
// mistaken for one another), and a tone when asked.
struct TransportStreamSpec {
    int width = 64;
    int height = 48;
    int frames = 40;
    // The tone's start against the first frame's, in seconds (negative: the tone comes first);
    // it lasts until the last frame ends.
    std::optional<double> audio_delay = std::nullopt;
    // Noise that changes from frame to frame, so that every picture stays large in any codec.
    bool grain = false;
    // The ffmpeg tool's encoder options for each stream.
    std::string video_codec = "-c:v libx264 -pix_fmt yuv420p";
    std::string audio_codec = "-c:a aac";
};
void write_transport_stream(const std::filesystem::path& path, const TransportStreamSpec& spec);

// Everyday movies with sound, made by the ffmpeg tool, whose video starts a moment (at most
// 0.5 s) after the sound (the audio encoder's priming, a B-frame delay, the muxer's preload), or,
// in MP4 and QuickTime, with it at the movie's own zero.
// Each holds 3 s of 96x64 pictures, FFmpeg's test picture with every frame's brightness shifted
// by its own amount, and a white flash and a 1 kHz beep made at the same instant, 1 s in.
struct FlashAndBeepSource {
    const char* name;
    // Its file name; the extension picks the container.
    const char* file;
    // The ffmpeg tool's encoder options for both streams.
    const char* codecs;
    const char* rate = "25";
    int sample_rate = 48000;
    // Its sound cannot be copied into a QuickTime movie.
    bool opus = false;
};
const std::vector<FlashAndBeepSource>& flash_and_beep_sources();
inline void PrintTo(const FlashAndBeepSource& source, std::ostream* out) { *out << source.name; }
void write_flash_and_beep(const std::filesystem::path& path, const FlashAndBeepSource& source);
// Every place where the sound of a movie's first audio stream rises above -30 dB after a stretch
// of silence, in seconds on the container's clock, as FFmpeg decodes it; the first of them.
std::vector<double> sound_onsets(const std::filesystem::path& movie);
double sound_onset(const std::filesystem::path& movie);
// The seconds ffprobe prints one a line (`-of csv=p=0` of one field); fields it leaves unset are
// skipped.
std::vector<double> listed_seconds(const std::string& text);
// Where FFmpeg presents each picture of a movie's first video stream, in seconds on the
// container's clock, as it decodes them.
std::vector<double> picture_times(const std::filesystem::path& movie);
// The presentation times of a stream's packets, in order, where FFmpeg cannot decode the stream
// (FQC) but every packet carries its time.
std::vector<double> packet_times(const std::filesystem::path& movie, const std::string& selector);

// How FFmpeg's decoder, run strictly on one thread, reads a movie's first video stream: intact;
// concealed, when its one sign of damage is a picture it had to conceal (with concealment off
// the decoder may report nothing then); damaged, on an error or a picture marked otherwise.
enum class Decoding { intact, concealed, damaged };
Decoding strict_decoding(const std::filesystem::path& movie);
// Copies of a movie beside it, each with one bit flipped in the middle half of the file, that
// FFmpeg's strict decoding finds concealed, or also damaged unless `concealed_only`: up to
// `count` of them, from a fixed sequence of flips.
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& movie, int count,
                                                  bool concealed_only = false);

// The last packet of a movie's first video stream in decoding order, as ffprobe reads it:
// where it starts in the file, its size, and how many of the stream's pictures are shown
// before it (none counted for a stream that names no times).
struct LastPacket {
    std::size_t pos = 0;
    std::size_t size = 0;
    std::size_t shown_before = 0;
};
LastPacket last_video_packet(const std::filesystem::path& movie);
// A copy beside a movie, named `name`, holding the movie's first `bytes` bytes: the movie as a
// recording cut off there leaves it.
std::filesystem::path cut_copy(const std::filesystem::path& movie, std::size_t bytes, const std::string& name);
// Copies beside a transport stream as a recording cut off by the file's end leaves it, each cut
// inside the stream's last video sample: so early in it that the demuxer drops the sample, and
// half way into it; and a faststart MP4 of the same stream, cut half way into its last sample.
std::vector<std::filesystem::path> cut_off_copies(const std::filesystem::path& ts);

// The pattern frame `index` of a spec, before encoding: packed RGBA, 4 bytes a pixel, or
// 8 bytes (16-bit little-endian channels) when `deep`.
std::vector<std::uint8_t> pattern_rgba8(const VideoSpec& spec, int index);
std::vector<std::uint8_t> pattern_rgba16(const VideoSpec& spec, int index);

// A movie's file name of exactly `bytes` bytes (5 or more): three-byte CJK characters, then
// ASCII to make up the length, then ".mov".
std::string cjk_file_name(std::size_t bytes);

// A path quoted for a shell command line.
std::string shell_quoted(const std::filesystem::path& path);
// A file's whole contents; empty when it cannot be read.
std::string file_bytes(const std::filesystem::path& path);
// The key=value lines ffprobe prints with -of default=nw=1.
std::map<std::string, std::string> ffprobe_fields(const std::string& text);
// ffprobe's `entries` (comma-separated stream fields) of one stream of a movie.
std::map<std::string, std::string> probe_stream(const std::filesystem::path& movie, const std::string& selector,
                                                const std::string& entries);
// The start time in seconds, and the number of packets, of one stream as ffprobe reads them.
double stream_start(const std::filesystem::path& movie, const std::string& selector);
// Where FFmpeg presents a movie's first picture, in seconds after the container's start.
double first_picture_time(const std::filesystem::path& movie);
int packet_count(const std::filesystem::path& movie, const std::string& selector);

// A command line run through the shell: its exit status (-1 when it did not exit normally or
// could not start) and its standard output.
struct CommandRun {
    int status = -1;
    std::string out;
};
CommandRun run_shell(const std::string& command);

// Runs a command line through the shell and returns its standard output; throws when it exits
// non-zero. For cross-checks with the ffprobe tool.
std::string run_command(const std::string& command);

}  // namespace fqc::testing
