#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framequill_worker/export_options.hpp"
#include "framequill_worker/profiles.hpp"
#include "platform/foundation/uuid.hpp"

namespace converter {

using fqc::worker::CodecProfile;
using fqc::worker::ExportOptions;

using JobId = foundation::Uuid;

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
    // What the probe said of the source. `detail` also carries a run's error; each reset
    // shows this again, so a job never reads as the run before it.
    std::string summary{readingMetadata};

    ExportOptions effectiveOptions() const { return options.value_or(ExportOptions{}); }
    bool isConvertible() const;
    void reset();
};

}  // namespace converter
