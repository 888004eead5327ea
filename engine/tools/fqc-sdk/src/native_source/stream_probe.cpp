/*
 * Builds an ffprobe-style stream document for a media file opened through the platform asset
 * layer, or a refusal message when the source cannot be converted. describe checks the first video
 * track in a fixed order. When every check passes it fills one video stream object from helpers
 * that name the codec, tag, pixel format and colour tags, then adds one bare entry per audio
 * track. probe_path turns refusals and exceptions into the unexpected side of an Outcome, and the
 * two probe_document functions instantiate it for plain and key-ordered JSON. fqc_source_probe
 * gives C callers the ordered form as compact text copied into a buffer they supply.
 */
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "framequill_codec/colour_names.hpp"
#include "platform/av/asset.hpp"
#include "native_source/native_source.h"
#include "framequill_codec/foreign_codes.hpp"
#include "framequill_bytes/utf8.hpp"
#include "native_source/source_support.hpp"

using fqc::native_source::detail::error_text;

namespace {

// Message carried out of describe when a source is rejected; probe_path passes it on unchanged as
// the error text.
struct Refusal {
    std::string message;
};

// UTF-8 text without control characters: a code that reads as such is shown as it stands.
bool readable(std::string_view text) {
    // Walks scalar by scalar, advancing by the byte length decode_utf8 reports. An invalid
    // sequence makes the whole text unreadable, as does a C0 control (below 0x20), DEL or a C1
    // control (0x7f to 0x9f).
    for (std::size_t at = 0; at < text.size();) {
        const fqc::Utf8Step step = fqc::decode_utf8(text, at);
        if (!step.valid || step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar < 0xa0)) return false;
        at += step.length;
    }
    return true;
}

std::string codec_name(const av::FormatDescription& desc) {
    // A code in the DXV family is named "dxv" before any other rule, whatever its bytes read as.
    const fqc::ForeignCode* foreign = fqc::find_foreign_code(desc.media_subtype);
    if (foreign && foreign->family == fqc::ForeignFamily::dxv) return "dxv";
    const std::string text = av::fourcc_bytes(desc.media_subtype);
    // An unreadable code falls back to the format name, and then to "unknown".
    if (!readable(text)) return desc.extensions.format_name.value_or("unknown");
    // Any readable code starting with "ap" counts as ProRes, so apch and ap4h both report "prores"
    // while the tag keeps the exact code.
    if (text.starts_with("ap")) return "prores";
    return text;
}

// A code that does not read as text is named by its format; without a name, its bytes outside
// printable ASCII are written as "[n]", as ffprobe does.
std::string codec_tag_string(const av::FormatDescription& desc) {
    const std::string text = av::fourcc_bytes(desc.media_subtype);
    if (readable(text)) return text;
    if (desc.extensions.format_name) return *desc.extensions.format_name;
    std::string out;
    // Printable ASCII bytes are copied as they are, while any other byte is written as its decimal
    // value in brackets; byte 255, for example, becomes "[255]".
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('[');
            out.append(std::to_string(c));
            out.push_back(']');
        }
    }
    return out;
}

std::string pix_fmt(av::FourCC code) {
    // Only the four ProRes 422 codes and avc1 report "rgb"; every other code, ProRes 4444
    // included, reports "rgba".
    switch (code) {
        case av::fourcc("apch"):
        case av::fourcc("apcn"):
        case av::fourcc("apco"):
        case av::fourcc("apcs"):
        case av::fourcc("avc1"): return "rgb";
        default: return "rgba";
    }
}

std::optional<std::string> transfer_name(const std::string& value) {
    // A value missing from the table gives nullopt, which describe turns into a refusal; a source
    // with no tag at all never calls this.
    const fqc::ColourName* row = fqc::colour_by_media(fqc::transfer_names, value);
    if (!row) return std::nullopt;
    return std::string(row->ffprobe);
}

std::optional<std::string> primaries_name(const std::string& value) {
    const fqc::ColourName* row = fqc::colour_by_media(fqc::primaries_names, value);
    if (!row) return std::nullopt;
    return std::string(row->ffprobe);
}

// Keeps d when d times r is within 0.0001 of 1. Otherwise a rate within 0.01 of one of the four
// 1001-based rates gets that exact duration, and any other rate becomes 1/r on a 600000 timescale.
// Example: d 0.04 s with r 18.75 gives 0.75 and no 1001 match, so d becomes 32000/600000. A
// non-finite or non-positive r leaves d as it is.
av::Time snap(av::Time d, double r) {
    if (!std::isfinite(r) || r <= 0 || std::fabs(d.seconds() * r - 1) <= 0.0001) return d;
    if (std::fabs(r - 24000.0 / 1001) < 0.01) return av::Time::make(1001, 24000);
    if (std::fabs(r - 30000.0 / 1001) < 0.01) return av::Time::make(1001, 30000);
    if (std::fabs(r - 60000.0 / 1001) < 0.01) return av::Time::make(1001, 60000);
    if (std::fabs(r - 120000.0 / 1001) < 0.01) return av::Time::make(1001, 120000);
    return av::Time::from_seconds(1 / r, 600000);
}

// snprintf cuts anything past 127 characters and always leaves a terminating NUL in buf.
std::string printf_text(const char* format, auto... args) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

// The stream probe document, or the refusal that stops it.
template <class Json>
std::variant<Json, Refusal> describe(const av::Asset& asset) {
    // Only the first video track and its first format description are described; any further video
    // tracks or descriptions are ignored.
    auto videos = asset.tracks(av::MediaType::video);
    if (videos.empty() || videos.front()->format_descriptions.empty()) {
        return Refusal{"No native video format description"};
    }
    const av::Track& track = *videos.front();
    const av::FormatDescription& desc = track.format_descriptions.front();
    const av::FormatExtensions& ext = desc.extensions;

    // A missing or non-positive minimum frame duration falls back to 1 over the nominal rate; when
    // both are unusable the source is refused.
    const double r = track.nominal_frame_rate;
    av::Time d = track.min_frame_duration;
    if (!d.is_numeric() || d.value <= 0) {
        if (!std::isfinite(r) || r <= 0) return Refusal{"Source has no usable frame rate"};
        d = av::Time::from_seconds(1 / r, 600000);
    }
    d = snap(d, r);
    // Snapping can replace d, so it is checked again before rate_text uses it.
    if (!d.is_numeric() || d.value <= 0) return Refusal{"Source has no usable frame rate"};

    const double duration = track.time_range.duration.seconds();
    if (!std::isfinite(duration) || duration <= 0) return Refusal{"Invalid native source duration"};
    // The start may be off zero by up to 0.0001 s; the negated comparison also refuses a NaN
    // start.
    if (!(std::fabs(track.time_range.start.seconds()) <= 0.0001)) {
        return Refusal{"Native conversion requires the video timeline to start at zero"};
    }
    if (!track.preferred_transform.is_identity()) return Refusal{"Bake the source orientation before FQC conversion"};
    if (ext.pixel_aspect_ratio) {
        const auto& par = *ext.pixel_aspect_ratio;
        // Both spacings must be positive and equal; a source with no pixel aspect extension is
        // taken as square, and one with no field count as progressive.
        if (!(par.horizontal_spacing > 0 && par.vertical_spacing > 0 &&
              par.horizontal_spacing == par.vertical_spacing)) {
            return Refusal{"FQC requires square pixels"};
        }
    }
    if (ext.field_count && *ext.field_count != 1) return Refusal{"FQC requires progressive video"};

    // An absent tag reports "unknown", while a tag present but missing from the colour table gives
    // nullopt and the refusal below. That refusal quotes the raw tags, with "(null)" for an absent
    // one.
    std::optional<std::string> transfer = ext.transfer_function ? transfer_name(*ext.transfer_function) : "unknown";
    std::optional<std::string> primaries = ext.color_primaries ? primaries_name(*ext.color_primaries) : "unknown";
    if (!transfer || !primaries) {
        return Refusal{"Unsupported native source color metadata: transfer=" + ext.transfer_function.value_or("(null)") +
                       ", primaries=" + ext.color_primaries.value_or("(null)")};
    }

    // The video object gets exactly ten keys, kept in this order for ordered_json callers.
    Json video;
    video["codec_type"] = "video";
    video["codec_name"] = codec_name(desc);
    video["codec_tag_string"] = codec_tag_string(desc);
    video["width"] = desc.dimensions.width;
    video["height"] = desc.dimensions.height;
    video["avg_frame_rate"] = av::rate_text(d);
    // Twelve decimals: for example, three frames of 1001/30000 s print as 0.100100000000.
    video["duration"] = printf_text("%.12f", duration);
    video["pix_fmt"] = pix_fmt(desc.media_subtype);
    video["color_transfer"] = *transfer;
    video["color_primaries"] = *primaries;

    Json streams = Json::array();
    streams.push_back(std::move(video));
    // Audio tracks are only counted; each adds an object holding codec_type alone.
    for (std::size_t i = 0; i < asset.tracks(av::MediaType::audio).size(); ++i) {
        streams.push_back(Json{{"codec_type", "audio"}});
    }
    return Json{{"streams", std::move(streams)}};
}

template <class Json>
fqc::native_source::detail::Outcome<Json> probe_path(const char* path) {
    try {
        auto asset = fqc::native_source::detail::source_asset(path);
        auto result = describe<Json>(*asset);
        // A refusal's message becomes the error text; otherwise the document is moved out of the
        // variant.
        if (auto* refusal = std::get_if<Refusal>(&result)) return std::unexpected(std::move(refusal->message));
        return std::get<Json>(std::move(result));
    } catch (const std::exception& e) {
        return std::unexpected(e.what());
    } catch (...) {
        // An exception not derived from std::exception gives an empty message.
        return std::unexpected("");
    }
}

}  // namespace

namespace fqc::native_source::detail {

Outcome<nlohmann::json> probe_document(const char* path) { return probe_path<nlohmann::json>(path); }

Outcome<nlohmann::ordered_json> probe_document_ordered(const char* path) {
    return probe_path<nlohmann::ordered_json>(path);
}

}  // namespace fqc::native_source::detail

// Returns 0 with NUL-terminated compact JSON in json, or -1 with a message passed to error_text.
// The json buffer is written only on success.
extern "C" int32_t fqc_source_probe(const char* path, char* json, size_t json_capacity, char* error,
                                    size_t error_capacity) {
    try {
        auto document = fqc::native_source::detail::probe_document_ordered(path);
        if (!document) {
            error_text(error, error_capacity, document.error());
            return -1;
        }
        std::string text;
        try {
            // dump without an indent gives text with no spaces. nlohmann throws here on a string
            // that is not valid UTF-8, such as a format name, and that throw is reported as an
            // error.
            text = document->dump();
        } catch (const nlohmann::json::exception& e) {
            error_text(error, error_capacity, e.what());
            return -1;
        }
        // The capacity must exceed the text length to leave room for the NUL, so text of exactly
        // json_capacity bytes is refused with nothing copied.
        if (json == nullptr || text.size() >= json_capacity) {
            error_text(error, error_capacity, "Native metadata buffer too small");
            return -1;
        }
        std::memcpy(json, text.data(), text.size());
        json[text.size()] = '\0';
        return 0;
    } catch (const std::exception& e) {
        error_text(error, error_capacity, e.what());
    } catch (...) {
        error_text(error, error_capacity, "");
    }
    return -1;
}
