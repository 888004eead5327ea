#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace converter {

struct CodecProfile {
    std::string_view id;
    std::string_view name;

    static std::span<const CodecProfile> all();
    static std::span<const std::string_view> families();
    static std::string_view family(std::string_view profileId);
    static bool supportsAlpha(std::string_view profileId);
    static bool isFQC(std::string_view profileId);
};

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

struct JobId {
    std::array<std::uint8_t, 16> bytes{};

    static JobId random();
    std::string text() const;
    auto operator<=>(const JobId&) const = default;
};

namespace state {
inline constexpr std::string_view ready = "Ready";
inline constexpr std::string_view previewOnly = "Preview only";
inline constexpr std::string_view encoding = "Encoding";
inline constexpr std::string_view done = "Done";
inline constexpr std::string_view failed = "Failed";
inline constexpr std::string_view cancelled = "Cancelled";
}  // namespace state

inline constexpr std::string_view defaultProfile = "fqc-standard";
inline constexpr std::string_view readingMetadata = "Reading metadata\u2026";

struct Job {
    JobId id = JobId::random();
    std::filesystem::path source;
    std::filesystem::path output;
    std::optional<ExportOptions> options;
    std::optional<std::string> suffix;
    std::string profile{defaultProfile};
    std::string state{state::ready};
    double progress = 0;
    std::string detail{readingMetadata};
    double seconds = 0;
    bool isFQC = false;

    ExportOptions effectiveOptions() const { return options.value_or(ExportOptions{}); }
    bool isConvertible() const;
    void reset();
};

}  // namespace converter
