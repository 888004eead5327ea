#include "Framequill_Converter/model/unicode_text.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "framequill_bytes/utf8.hpp"

namespace converter {

namespace {

std::vector<char32_t> scalars(std::string_view bytes) {
    std::vector<char32_t> out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const fqc::Utf8Step step = fqc::decode_utf8(bytes, at);
        out.push_back(step.scalar);
        at += step.length;
    }
    return out;
}

bool isWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool isControlOrFormat(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    // Cc, then Cf as of Unicode 15.
    static constexpr Range ranges[] = {
        {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
        {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) return true;
    }
    return false;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) { return fqc::utf8_lossy(bytes); }

std::string trimWhitespace(std::string_view text) {
    const std::vector<char32_t> all = scalars(text);
    std::size_t first = 0, last = all.size();
    while (first < last && isWhitespace(all[first])) ++first;
    while (last > first && isWhitespace(all[last - 1])) --last;
    std::string out;
    for (std::size_t i = first; i < last; ++i) fqc::append_utf8(out, all[i]);
    return out;
}

std::string cleanSuffix(std::string_view text) {
    std::string out;
    for (char32_t c : scalars(text)) {
        if (c == U'/' || c == U':' || c == U'\\' || isControlOrFormat(c)) continue;
        fqc::append_utf8(out, c);
    }
    return out;
}

}  // namespace converter
