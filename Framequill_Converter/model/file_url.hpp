#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace converter {

// The local path of a "file:" URL (empty host or "localhost"); none for any other URL,
// or one whose path would carry a NUL byte.
std::optional<std::filesystem::path> filePathFromUrl(std::string_view url);

// "file://" plus the absolute path, percent-encoded where a URL needs it.
std::string fileUrl(const std::filesystem::path& absolutePath);

}  // namespace converter
