#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The system services' databases are small JSON documents under the system root.
namespace macos {

// The document, an empty array when the file does not exist yet, nothing when it exists
// but cannot be read as JSON.
std::optional<nlohmann::json> load_state(const std::filesystem::path& file);

// Replaces the file atomically, creating its folder.
bool save_state(const std::filesystem::path& file, const nlohmann::json& state, std::string* error = nullptr);

// Writes bytes beside `file` under a temporary name and renames it into place.
bool replace_file_atomically(const std::filesystem::path& file, const std::string& bytes, std::string* error = nullptr);

}  // namespace macos
