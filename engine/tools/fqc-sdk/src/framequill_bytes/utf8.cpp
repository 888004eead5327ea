#include "framequill_bytes/utf8.hpp"

#include <cstdint>

namespace fqc {

namespace {

constexpr char32_t replacement = 0xFFFD;
constexpr std::string_view replacement_text = "\xEF\xBF\xBD";

}  // namespace

Utf8Step decode_utf8(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t scalar = 0;
    // The allowed range of the second byte refuses overlong forms, surrogates and values
    // beyond U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {replacement, 1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (at + k >= text.size()) return {replacement, k, false};
        const std::uint8_t next = byte(at + k);
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xBF;
        if (next < lo || next > hi) return {replacement, k, false};
        scalar = (scalar << 6) | (next & 0x3F);
    }
    return {scalar, length, true};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::size_t> utf8_error_offset(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8(text, i);
        if (!step.valid) return i;
        i += step.length;
    }
    return std::nullopt;
}

bool valid_utf8(std::string_view text) { return !utf8_error_offset(text); }

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t next = end + decode_utf8(text, end).length;
        if (next > limit) break;
        end = next;
    }
    return text.substr(0, end);
}

namespace {

// `whole_subpart`: a broken sequence is skipped as one unit, else byte by byte.
std::string repaired(std::string_view text, bool whole_subpart) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8(text, i);
        if (step.valid) {
            out.append(text.substr(i, step.length));
            i += step.length;
        } else {
            out += replacement_text;
            i += whole_subpart ? step.length : 1;
        }
    }
    return out;
}

}  // namespace

std::string utf8_lossy(std::string_view text) { return repaired(text, true); }

std::string utf8_lossy_bytewise(std::string_view text) { return repaired(text, false); }

}  // namespace fqc
