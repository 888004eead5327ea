#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framequill_worker/export_options.hpp"
#include "framequill_worker/profiles.hpp"
#include "host-worker/events.hpp"
#include "platform/av/asset.hpp"

// The application's export options as the convert command reads them, and what each one
// becomes in a conversion.
namespace host_worker {

using fqc::worker::ExportOptions;
using fqc::worker::keepsAlpha;
using fqc::worker::readOptions;

using fqc::worker::audioCodecMessage;
using fqc::worker::audioSettingsMessage;
using fqc::worker::frameRateMessage;
using fqc::worker::multichannelMessage;
using fqc::worker::sizeMessage;

Done checkSize(const ExportOptions& options);
Done checkAudioCodec(const ExportOptions& options);

using fqc::worker::ConversionPath;
using ProfileInfo = fqc::worker::CodecProfile;
using fqc::worker::lookupProfile;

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

// The source's pixel shape as its file states it, when that is not square. A shape that is
// absent, not a positive ratio, or beyond 1:4 and 4:1 (no format or camera uses one; a damaged
// header might) counts as square.
std::optional<av::PixelAspectRatio> sourcePixelAspect(const av::FormatExtensions& source);

// Width over height of one pixel of that shape; 1 for square.
double aspectRatio(const std::optional<av::PixelAspectRatio>& shape);

// The size at which a picture of `pixelAspect` pixels shows with square ones: its width times the
// pixel aspect to the nearest whole number of `step` columns (at least one), its height kept.
// "Invalid video dimensions" beyond the largest side any profile takes.
Outcome<av::Dimensions> squarePixelSize(av::Dimensions source, double pixelAspect, std::int32_t step);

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
