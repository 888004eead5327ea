#pragma once

#include <string_view>

// Texts of error events that more than one layer raises; users and scripts match them.
namespace fqc::worker {

inline constexpr std::string_view conversion_cancelled = "Conversion cancelled";

}  // namespace fqc::worker
