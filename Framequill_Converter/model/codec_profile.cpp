#include "codec_profile.hpp"

#include <random>

#include <nlohmann/json.hpp>

namespace converter {

namespace {

constexpr CodecProfile profiles[] = {
    {"fqc-standard", "FQC 8 Bit Normal"},
    {"fqc-high", "FQC 8 Bit High"},
    {"fqc-high10", "FQC 10 Bit High"},
    {"hap", "HAP RGB"},
    {"hap-alpha", "HAP Alpha"},
    {"hap-q", "HAP Q"},
    {"hap-q-alpha", "HAP Q Alpha"},
    {"dxv", "DXV 3 Normal RGB"},
    {"dxv-alpha", "DXV 3 Normal Alpha"},
    {"notchlc", "NotchLC RGB \u00B7 Native"},
    {"prores-proxy", "ProRes 422 Proxy"},
    {"prores-lt", "ProRes 422 LT"},
    {"prores-422", "ProRes 422"},
    {"prores-hq", "ProRes 422 HQ"},
    {"prores-4444", "ProRes 4444"},
    {"prores-xq", "ProRes 4444 XQ"},
    {"h264", "H.264"},
    {"hevc", "HEVC 10 Bit"},
};

constexpr std::string_view familyNames[] = {"FQC", "HAP", "DXV", "NotchLC", "ProRes", "H.264", "HEVC"};

}  // namespace

std::span<const CodecProfile> CodecProfile::all() { return profiles; }

std::span<const std::string_view> CodecProfile::families() { return familyNames; }

bool CodecProfile::isFQC(std::string_view profileId) { return profileId.starts_with("fqc-"); }

std::string_view CodecProfile::family(std::string_view id) {
    if (id.starts_with("fqc-")) return "FQC";
    if (id.starts_with("prores-")) return "ProRes";
    if (id.starts_with("hap")) return "HAP";
    if (id.starts_with("dxv")) return "DXV";
    if (id == "notchlc") return "NotchLC";
    if (id == "h264") return "H.264";
    return "HEVC";
}

bool CodecProfile::supportsAlpha(std::string_view id) {
    return id.starts_with("fqc-") || id == "prores-4444" || id == "prores-xq" || id == "hap-alpha" ||
           id == "hap-q-alpha" || id == "dxv-alpha";
}

bool ExportOptions::isPassthrough() const {
    return width == 0 && height == 0 && fps == "source" && preserveAlpha && audioEnabled && audioCodec == "copy";
}

std::optional<std::string> ExportOptions::json() const {
    const nlohmann::json object = {
        {"width", width},
        {"height", height},
        {"fps", fps},
        {"preserveAlpha", preserveAlpha},
        {"audioEnabled", audioEnabled},
        {"audioCodec", audioCodec},
        {"audioBitrate", audioBitrate},
        {"audioSampleRate", audioSampleRate},
        {"audioBitDepth", audioBitDepth},
    };
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

JobId JobId::random() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    JobId id;
    for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
        std::uint64_t word = generator();
        for (std::size_t k = 0; k < 8; ++k) id.bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::string JobId::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

bool Job::isConvertible() const { return !(isFQC && CodecProfile::isFQC(profile)); }

void Job::reset() {
    state = isConvertible() ? state::ready : state::previewOnly;
    progress = 0;
    seconds = 0;
}

}  // namespace converter
