#include "framequill_encode/stream_probe_reading.hpp"

#include "framequill_codec/colour_names.hpp"

#include <charconv>
#include <string_view>

namespace fqc {

namespace {

using nlohmann::json;

// An unsigned 32-bit decimal: an optional leading "+", digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_decimal(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

Result<std::uint32_t> transfer_code(const json& stream) {
    const auto text = text_of(stream, "color_transfer");
    if (!text || text->empty() || *text == "unknown") return code_of(Transfer::unknown);
    if (const ColourName* row = colour_by_ffprobe(transfer_names, *text)) return row->code;
    return fail("Unsupported source transfer characteristic");
}

Result<std::uint32_t> primaries_code(const json& stream) {
    const auto text = text_of(stream, "color_primaries");
    if (!text || text->empty() || *text == "unknown") return code_of(Primaries::unknown);
    if (const ColourName* row = colour_by_ffprobe(primaries_names, *text)) return row->code;
    return fail("Unsupported source color primaries");
}

bool has_alpha(const json& stream) {
    const auto text = text_of(stream, "pix_fmt");
    if (!text) return false;
    for (std::string_view prefix : {"yuva", "gbrap", "rgba", "bgra", "argb", "abgr", "ya"})
        if (text->starts_with(prefix)) return true;
    return *text == "pal8";
}

std::uint32_t dimension(const json& stream, const char* key) {
    const json* value = member(stream, key);
    if (!value || !value->is_number_integer()) return 0;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        return v > UINT32_MAX ? 0 : static_cast<std::uint32_t>(v);
    }
    const auto v = value->get<std::int64_t>();
    return v < 0 || v > UINT32_MAX ? 0 : static_cast<std::uint32_t>(v);
}

bool rotated(const json& stream) {
    const json* list = member(stream, "side_data_list");
    if (!list || !list->is_array()) return false;
    for (const json& entry : *list) {
        const json* rotation = member(entry, "rotation");
        if (rotation && rotation->is_number_integer() && rotation->get<std::int64_t>() != 0) return true;
    }
    return false;
}

struct Rate {
    std::uint32_t num;
    std::uint32_t den;
};

Result<Rate> frame_rate(const json& stream) {
    std::string text;
    const auto average = text_of(stream, "avg_frame_rate");
    if (average && !average->empty() && *average != "0/0") {
        text = *average;
    } else if (auto real = text_of(stream, "r_frame_rate")) {
        text = *real;
    }
    const std::size_t slash = text.find('/');
    const auto num = parse_u32(std::string_view(text).substr(0, slash));
    if (!num || *num == 0) return fail("Invalid native source frame-rate numerator");
    if (slash == std::string::npos) return fail("Invalid native source frame-rate denominator");
    const std::string_view rest = std::string_view(text).substr(slash + 1);
    const auto den = parse_u32(rest.substr(0, rest.find('/')));
    if (!den || *den == 0) return fail("Invalid native source frame-rate denominator");
    return Rate{*num, *den};
}

}  // namespace

Result<ProbedStream> read_stream_probe(const json& probe, Profile profile) {
    const json* streams = member(probe, "streams");
    if (!streams || !streams->is_array()) return fail("Source has no streams");
    const json* video = nullptr;
    for (const json& s : *streams) {
        if (text_of(s, "codec_type") == "video") {
            video = &s;
            break;
        }
    }
    if (!video) return fail("Source has no video");
    const json& stream = *video;

    if (rotated(stream))
        return fail("Experimental FQC requires an unrotated source; bake the source rotation before conversion");
    if (const auto aspect = text_of(stream, "sample_aspect_ratio");
        aspect && !aspect->empty() && *aspect != "1:1" && *aspect != "0:1" && *aspect != "N/A")
        return fail("Experimental FQC requires square pixels");
    if (const auto field = text_of(stream, "field_order");
        field && !field->empty() && *field != "progressive" && *field != "unknown")
        return fail("Experimental FQC requires progressive video");
    const auto rate = frame_rate(stream);
    if (!rate) return std::unexpected(rate.error());
    const auto transfer = transfer_code(stream);
    if (!transfer) return std::unexpected(transfer.error());
    const auto primaries = primaries_code(stream);
    if (!primaries) return std::unexpected(primaries.error());
    const bool is_hdr = profile == Profile::hdr4x4;
    if (is_hdr_transfer(*transfer) && !is_hdr) return fail("HDR sources require FQC 10 Bit High");

    const Metadata meta{.width = dimension(stream, "width"),
                        .height = dimension(stream, "height"),
                        .fps_num = rate->num,
                        .fps_den = rate->den,
                        .alpha_depth = has_alpha(stream) ? alpha_bits(profile) : 0u,
                        .transfer = *transfer,
                        .primaries = *primaries,
                        .profile = profile};
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    double duration = 0;
    if (auto d = parse_decimal(text_of(stream, "duration"))) {
        duration = *d;
    } else if (const json* format = member(probe, "format")) {
        duration = parse_decimal(text_of(*format, "duration")).value_or(0);
    }


    bool has_audio = false;
    for (const json& s : *streams) has_audio = has_audio || text_of(s, "codec_type") == "audio";
    return ProbedStream{.video = stream, .meta = meta, .duration = duration, .has_audio = has_audio};
}

}  // namespace fqc
