#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Reading the text the system's tools print and the property lists they keep.
namespace upkeep {

std::string_view trim(std::string_view s);
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

// A string member of a JSON object, or empty when it is missing or of another type.
std::string text_of(const nlohmann::json& object, const char* key);

}  // namespace upkeep
