#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framequill_codec/metadata.hpp"

// The export options the application edits and host-worker's OPTIONS argument carries.
namespace fqc::worker {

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

    bool operator==(const ExportOptions&) const = default;

    // What fqc-worker can honour: it copies the audio, so the audio encoding fields
    // have no effect there.
    bool isPassthrough() const;
    // host-worker's OPTIONS argument; none when a text is not valid UTF-8.
    std::optional<std::string> json() const;
};

inline constexpr const char* sizeMessage = "Enter a valid width and height (1–16384), or use source size";
inline constexpr const char* frameRateMessage = "Frame rate must be between 1 and 120 fps";
inline constexpr const char* audioCodecMessage = "Unsupported audio codec";
inline constexpr const char* audioSettingsMessage = "Invalid audio settings";
inline constexpr const char* multichannelMessage = "Multichannel audio requires Copy source in this version";

// The largest width or height; 0 for both means the source size.
inline constexpr std::int64_t maxSide = fqc::max_dimension;
static_assert(maxSide == 16384, "sizeMessage names the largest side");
inline constexpr std::array<std::string_view, 4> audioCodecs{"copy", "aac", "pcm", "alac"};
inline constexpr std::array<std::int64_t, 3> audioSampleRates{44100, 48000, 96000};
inline constexpr std::array<std::int64_t, 2> audioBitDepths{16, 24};
inline constexpr std::array<std::int64_t, 4> audioBitrates{128, 192, 256, 320};

// A key whose value is missing or of another JSON type keeps its default; nothing is
// checked here. `dictionary` is an object (anything else reads as all defaults).
ExportOptions readOptions(const nlohmann::json& dictionary);

// Both zero, or both within 1..maxSide.
bool sizeRuleHolds(const ExportOptions& options);
bool audioCodecKnown(const ExportOptions& options);

// Hap, DXV and NotchLC keep alpha only in their alpha variants; every other profile follows
// `preserveAlpha`.
bool keepsAlpha(std::string_view profileId, const ExportOptions& options);

}  // namespace fqc::worker
