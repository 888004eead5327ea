#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fqc {

// One decoding step at `at` (below text.size()): a well-formed sequence gives its scalar and
// length; anything else gives U+FFFD and the length of the maximal ill-formed subpart.
struct Utf8Step {
    char32_t scalar;
    std::size_t length;
    bool valid;
};
Utf8Step decode_utf8(std::string_view text, std::size_t at);
void append_utf8(std::string& out, char32_t scalar);

bool valid_utf8(std::string_view text);
// Where the first ill-formed sequence begins; nullopt for valid text.
std::optional<std::size_t> utf8_error_offset(std::string_view text);
// The longest start of `text` of at most `limit` bytes that splits no character (an
// ill-formed subpart counts as one).
std::string_view utf8_prefix(std::string_view text, std::size_t limit);
// Each maximal ill-formed subpart becomes one U+FFFD, as file names shown to users are.
std::string utf8_lossy(std::string_view text);
// Each byte that does not start a well-formed sequence becomes U+FFFD, as the system JSON
// writer repairs text.
std::string utf8_lossy_bytewise(std::string_view text);

}  // namespace fqc
