#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/av_error.hpp"
#include "platform/av/av_time.hpp"

struct AVFormatContext;

// Assets and their tracks, as AVFoundation and CoreMedia describe them.
namespace av {

struct OutputState;

// A four-character code with its first character in the high byte.
using FourCC = std::uint32_t;

constexpr FourCC fourcc(const char (&text)[5]) {
    return (FourCC(std::uint8_t(text[0])) << 24) | (FourCC(std::uint8_t(text[1])) << 16) |
           (FourCC(std::uint8_t(text[2])) << 8) | FourCC(std::uint8_t(text[3]));
}

// The four bytes of a code in reading order.
std::string fourcc_bytes(FourCC code);
// Whether each of a code's bytes is a printable ASCII character ("avc1", "dvc ", ".mp3").
bool is_printable_fourcc(FourCC code);

// Codes that only registered media extensions decode (FQC, Hap, DXV 3, NotchLC); this layer
// never hands them to FFmpeg.
bool is_professional_video_code(FourCC code);

enum class MediaType { video, audio, other };

// Pixel formats of pixel buffers the readers hand out.
namespace pixel_format {
inline constexpr FourCC bgra = fourcc("BGRA");
inline constexpr FourCC rgba64_le = fourcc("l64r");
}  // namespace pixel_format

struct Dimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Display matrix [a b 0; c d 0; tx ty 1], as CGAffineTransform.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool is_identity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
};

struct PixelAspectRatio {
    double horizontal_spacing = 1;
    double vertical_spacing = 1;
};

struct AudioStreamDescription {
    double sample_rate = 0;
    FourCC format_id = 0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 0;
    std::uint32_t frames_per_packet = 0;
};

// The extensions a format description carries only when the file says so; colour values
// are the platform's texts ("ITU_R_709_2", "P3_D65", ...), each what the stream itself names,
// else what its colr atom names: the one reading that readers decode by and writers tag by.
struct FormatExtensions {
    std::optional<PixelAspectRatio> pixel_aspect_ratio;
    std::optional<std::int32_t> field_count;
    std::optional<std::string> color_primaries;
    std::optional<std::string> transfer_function;
    // With the transfer function "UseGamma": its gamma (2.2, 2.8).
    std::optional<double> gamma_level;
    std::optional<std::string> ycbcr_matrix;
    std::optional<bool> full_range_video;
    // The codec's name as the media libraries know it ("h264", "theora", "wmav2"): what names a
    // format whose subtype is 0 or does not read as text.
    std::optional<std::string> format_name;
    // The child atoms of the track's first sample description, by type, without their
    // headers (as the file stores them: 'fqcf', 'colr', 'pasp', ...).
    std::map<std::string, std::vector<std::uint8_t>> sample_description_atoms;
};

// Width over height of one pixel as the pictures show: the pixel aspect the extensions state, or
// 1 (square) where they state none, or one that is not a positive ratio or lies beyond 1:4 and
// 4:1 (no format or camera uses one; a damaged header might).
double shown_pixel_aspect(const FormatExtensions& extensions);

// The decoder configuration of a track (FFmpeg's codec parameters), opaque to the layer's
// users; the writer stores passed-through samples with it.
struct CodecConfig;

struct FormatDescription {
    MediaType media_type = MediaType::other;
    FourCC media_subtype = 0;
    Dimensions dimensions;
    FormatExtensions extensions;
    std::optional<AudioStreamDescription> audio;
    std::shared_ptr<const CodecConfig> codec_config;
};

struct Track {
    std::int32_t track_id = 0;
    int stream_index = -1;
    MediaType media_type = MediaType::other;
    std::vector<FormatDescription> format_descriptions;
    // Smallest positive step between the index's sample times, in the track's own timescale.
    Time min_frame_duration;
    float nominal_frame_rate = 0;
    TimeRange time_range;
    AffineTransform preferred_transform;
};

// An opened movie. Tracks come in container order. A file that cannot be read opens as an
// asset without tracks, as the platform's lazily loading assets behave.
class Asset {
public:
    static std::shared_ptr<const Asset> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    const std::vector<Track>& tracks() const { return tracks_; }
    std::vector<const Track*> tracks(MediaType type) const;
    Time duration() const { return duration_; }
    // False where the duration is only FFmpeg's estimate (from the bit rate, or a track whose
    // last sample could not be read): the samples may end before it or after it.
    bool provides_precise_duration_and_timing() const { return precise_; }
    // Why the file could not be read, when it has no tracks for that reason.
    const std::optional<Error>& load_error() const { return load_error_; }
    // The container's clock at the asset's time 0. Every time the layer reports (track time
    // ranges, sample times) is the container's own time minus this.
    Time clock_origin() const { return clock_origin_; }

private:
    friend struct OutputState;
    // The demuxer the file was probed with, where nothing has read from it since, for the first
    // reader output to take instead of probing the file again (for a 4K H.264, the probe decodes
    // pictures for a seventh of a second); null once taken or where there is none.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> take_probed_input() const;

    std::filesystem::path path_;
    std::vector<Track> tracks_;
    Time duration_;
    std::optional<Error> load_error_;
    Time clock_origin_ = Time::make(0, 1);
    bool precise_ = false;
    mutable std::mutex probed_mutex_;
    mutable std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> probed_{nullptr, nullptr};
};

}  // namespace av
