#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "framequill_codec/error.hpp"

namespace fqc {

// Converts one source movie into a finished FQC movie at `output` with the default options
// (the source's size, rate, colour and audio; alpha kept when the source has it). On failure
// nothing this call created remains.
Status convert_cancellable(const std::filesystem::path& source, const std::filesystem::path& output,
                           std::uint32_t profile_number, const std::function<void(float)>& progress,
                           const std::function<bool()>& cancelled);

// The temporary audio movie beside `output`: "." + its file name + temporary_audio_suffix
// ("fqc" for a name that is not UTF-8), the file name cut short where the whole would pass
// the longest name a folder takes. A caller whose own name must stay whole in it keeps that
// name 1 + temporary_audio_suffix.size() bytes within the limit.
inline constexpr std::string_view temporary_audio_suffix = ".audio.part";
std::filesystem::path temporary_audio_path(const std::filesystem::path& output);

}  // namespace fqc
