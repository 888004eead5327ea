#include "framequill_worker/profiles.hpp"

#include "framequill_bytes/fourcc.hpp"
#include "framequill_codec/foreign_codes.hpp"
#include "framequill_codec/metadata.hpp"

namespace fqc::worker {

namespace {

using enum ConversionPath;
using enum AlphaRule;

constexpr CodecProfile profiles[] = {
    {"fqc-standard", "FQC 8 Bit Normal", sdk, 0, 0, carried, ""},
    {"fqc-high", "FQC 8 Bit High", sdk, 0, 1, carried, ""},
    {"fqc-high10", "FQC 10 Bit High", sdk, 0, 3, carried, ""},
    {"hap", "HAP RGB", sdk, 0, std::nullopt, opaqueVariant, "Hap1"},
    {"hap-alpha", "HAP Alpha", sdk, 0, std::nullopt, carried, "Hap5"},
    {"hap-q", "HAP Q", sdk, 0, std::nullopt, opaqueVariant, "HapY"},
    {"hap-q-alpha", "HAP Q Alpha", sdk, 0, std::nullopt, carried, "HapM"},
    {"dxv", "DXV 3 Normal RGB", sdk, 0, std::nullopt, opaqueVariant, "DXD3"},
    {"dxv-alpha", "DXV 3 Normal Alpha", sdk, 0, std::nullopt, carried, "DXD3"},
    {"notchlc", "NotchLC RGB \u00B7 Native", sdk, 0, std::nullopt, opaqueVariant, "nclc"},
    {"prores-proxy", "ProRes 422 Proxy", systemWriter, fourcc("apco"), std::nullopt, none, ""},
    {"prores-lt", "ProRes 422 LT", systemWriter, fourcc("apcs"), std::nullopt, none, ""},
    {"prores-422", "ProRes 422", systemWriter, fourcc("apcn"), std::nullopt, none, ""},
    {"prores-hq", "ProRes 422 HQ", systemWriter, fourcc("apch"), std::nullopt, none, ""},
    {"prores-4444", "ProRes 4444", systemWriter, fourcc("ap4h"), std::nullopt, carried, ""},
    {"prores-xq", "ProRes 4444 XQ", systemWriter, fourcc("ap4x"), std::nullopt, carried, ""},
    {"h264", "H.264", systemWriter, fourcc("avc1"), std::nullopt, none, ""},
    {"hevc", "HEVC 10 Bit", systemWriter, fourcc("hvc1"), std::nullopt, none, ""},
};

constexpr std::string_view familyNames[] = {"FQC", "HAP", "DXV", "NotchLC", "ProRes", "H.264", "HEVC"};

const CodecProfile* row(std::string_view id) {
    for (const CodecProfile& profile : profiles) {
        if (profile.id == id) return &profile;
    }
    return nullptr;
}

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
    if (isFQC(id)) return true;
    const CodecProfile* profile = row(id);
    return profile && profile->alpha == carried;
}

std::uint32_t CodecProfile::sampleBits() const {
    if (fqcProfile) {
        const auto profile = profile_from_number(*fqcProfile);
        return profile ? sample_bits(*profile) : 8;
    }
    const ForeignCode* foreign = exportCode.size() == 4 ? find_foreign_code(exportCode) : nullptr;
    return foreign ? foreign->sample_bits : 8;
}

std::uint32_t CodecProfile::alphaBits() const {
    const auto profile = fqcProfile ? profile_from_number(*fqcProfile) : std::nullopt;
    return profile ? alpha_bits(*profile) : 8;
}

std::optional<CodecProfile> lookupProfile(std::string_view profileId) {
    if (const CodecProfile* profile = row(profileId)) return *profile;
    return std::nullopt;
}

bool keepsAlpha(std::string_view profileId, bool preserveAlpha) {
    const CodecProfile* profile = row(profileId);
    return profile && profile->alpha == opaqueVariant ? false : preserveAlpha;
}

}  // namespace fqc::worker
