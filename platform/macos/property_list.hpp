#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

// Property lists (XML or binary) as JSON values: dictionaries become objects, arrays
// arrays, texts, booleans, integers and reals themselves; dates, data and UIDs are dropped.
namespace macos {

// Files larger than this are not property lists we read.
inline constexpr std::uintmax_t max_property_list_size = 8u << 20;

// The parsed file, or nothing when it is missing, unreadable, too large or not a property list.
std::optional<nlohmann::json> read_property_list(const std::filesystem::path& path);
bool write_property_list(const std::filesystem::path& path, const nlohmann::json& value);

// A bundle's "Contents/Info.plist" when it is a dictionary, else an empty object.
nlohmann::json bundle_info(const std::filesystem::path& bundle);

}  // namespace macos
