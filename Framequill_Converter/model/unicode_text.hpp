#pragma once

#include <string>
#include <string_view>

namespace converter {

// Decodes UTF-8, replacing each maximal ill-formed subpart with U+FFFD, and re-encodes.
std::string decodeUtf8Lossy(std::string_view bytes);

// Drops Unicode white space and line breaks at both ends of a UTF-8 text.
std::string trimWhitespace(std::string_view text);

// A suffix becomes part of a file name: no path separators, no colon (the old Mac
// separator), no control or invisible format characters.
std::string cleanSuffix(std::string_view text);

}  // namespace converter
