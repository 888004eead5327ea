#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "asset.hpp"

namespace fqc::native_source::detail {

// Writes `text` as snprintf(buffer, capacity, "%s", text) would; a text without a UTF-8 form
// (or none at all) becomes "Native source error".
void error_text(char* buffer, std::size_t capacity, std::string_view text);

// The asset of a file path, with precise timing (every reader here needs exact sample times).
std::shared_ptr<const av::Asset> source_asset(const char* path);

}  // namespace fqc::native_source::detail
