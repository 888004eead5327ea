#pragma once

#include <string>
#include <string_view>

namespace fqc {

bool valid_utf8(std::string_view text);
// Each invalid sequence becomes U+FFFD, as file names shown to users are.
std::string utf8_lossy(std::string_view text);

}  // namespace fqc
