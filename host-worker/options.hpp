#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "asset.hpp"
#include "events.hpp"

// The application's export options as the convert command reads them, and what each one
// becomes in a conversion.
namespace host_worker {

struct ExportOptions {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string fps = "source";
    bool preserveAlpha = true;
    bool audioEnabled = true;
    std::string audioCodec = "copy";
    std::int64_t audioBitrate = 256;
    std::int64_t audioSampleRate = 48000;
    std::int64_t audioBitDepth = 24;
};

inline constexpr const char* sizeMessage = "Enter a valid width and height (1–16384), or use source size";
inline constexpr const char* frameRateMessage = "Frame rate must be between 1 and 120 fps";
inline constexpr const char* audioCodecMessage = "Unsupported audio codec";
inline constexpr const char* audioSettingsMessage = "Invalid audio settings";
inline constexpr const char* multichannelMessage = "Multichannel audio requires Copy source in this version";

// A key whose value is missing or of another JSON type keeps its default; nothing is
// checked here. `dictionary` is an object (anything else reads as all defaults).
ExportOptions readOptions(const nlohmann::json& dictionary);

Done checkSize(const ExportOptions& options);
Done checkAudioCodec(const ExportOptions& options);

enum class ConversionPath { systemWriter, sdk };

struct ProfileInfo {
    ConversionPath path = ConversionPath::systemWriter;
    // The system writer's codec type; 0 on the SDK path.
    av::FourCC systemCodec = 0;
};

// Nothing for an id outside the tables, including "fqc-" ids other than the three.
std::optional<ProfileInfo> lookupProfile(const std::string& profile);

// Hap, DXV and NotchLC keep alpha only in their alpha variants; every other profile follows
// `preserveAlpha`.
bool keepsAlpha(const std::string& profile, const ExportOptions& options);

// What the convert command settles before it touches any file.
struct ConversionSettings {
    ExportOptions options;
    ProfileInfo profile;
    bool keepAlpha = true;
};

// The checks in the order the user meets them: size rule, audio codec (also with audio
// off), then the profile.
Outcome<ConversionSettings> readConversionSettings(const nlohmann::json& dictionary, const std::string& profile);

// A text that reads as a decimal number (no blanks, no hexadecimal, no inf or nan).
std::optional<double> parseDecimal(const std::string& text);

// The output frame duration for the source's video track.
Outcome<av::Time> outputFrameDuration(const ExportOptions& options, const av::Track& video);

// The output size: the source format's dimensions unless both are given.
Outcome<av::Dimensions> outputSize(const ExportOptions& options, const av::FormatDescription& source);

enum class AudioFormat { linearPcm, aac, appleLossless };

// How one audio track is read (decoded to interleaved 32-bit float) and written when it is
// re-encoded.
struct AudioReadSettings {
    double sampleRate = 0;
    std::uint32_t channels = 0;
};

struct AudioWriteSettings {
    AudioFormat format = AudioFormat::aac;
    double sampleRate = 0;
    std::uint32_t channels = 0;
    // AAC only, in bit/s.
    std::optional<std::int64_t> bitRate;
    // Apple Lossless only: the encoder's bit-depth hint.
    std::optional<std::int64_t> bitDepthHint;
    // Linear PCM only: integer little-endian interleaved samples of this depth.
    std::optional<std::int64_t> pcmBitDepth;
};

struct AudioTrackPlan {
    // Copy: no settings on either side; the first format description is the writer's hint.
    bool passthrough = true;
    std::optional<av::FormatDescription> sourceFormatHint;
    AudioReadSettings read;
    AudioWriteSettings write;
};

// For one source audio track of a conversion with audio enabled.
Outcome<AudioTrackPlan> audioTrackPlan(const ExportOptions& options, const av::Track& audio);

}  // namespace host_worker
