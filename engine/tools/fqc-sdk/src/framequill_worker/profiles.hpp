#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The export profiles the converter offers and the workers accept: one row per profile id.
namespace fqc::worker {

// The media layer's system writer, or the SDK's own encoders.
enum class ConversionPath { systemWriter, sdk };

enum class AlphaRule {
    // Written when the options keep it.
    carried,
    // The opaque member of a family that has an alpha member: never kept.
    opaqueVariant,
    // The codec has no alpha plane; the option reaches the writer unchanged.
    none,
};

struct CodecProfile {
    std::string_view id;
    std::string_view name;
    ConversionPath path = ConversionPath::systemWriter;
    // The system writer's codec type; 0 on the SDK path.
    std::uint32_t systemCodec = 0;
    // The FQC profile number fqc-worker encodes; none outside the FQC family.
    std::optional<std::uint32_t> fqcProfile;
    AlphaRule alpha = AlphaRule::none;
    // The foreign sample-entry code the SDK writes for this profile; empty for FQC and the
    // system writer's profiles.
    std::string_view exportCode;

    // Bits per sample of the RGBA frames the SDK's encoder takes on the SDK path, and of the
    // alpha plane it writes, as the codec defines them.
    std::uint32_t sampleBits() const;
    std::uint32_t alphaBits() const;

    // In the order the picker lists them.
    static std::span<const CodecProfile> all();
    static std::span<const std::string_view> families();
    // By prefix, so ids outside the table still have one ("HEVC" when nothing matches).
    static std::string_view family(std::string_view profileId);
    static bool supportsAlpha(std::string_view profileId);
    static bool isFQC(std::string_view profileId);
};

// Nothing for an id outside the table, including "fqc-" ids other than the three.
std::optional<CodecProfile> lookupProfile(std::string_view profileId);

// Whether a conversion to `profileId` keeps the source's alpha when the options ask for it.
bool keepsAlpha(std::string_view profileId, bool preserveAlpha);

}  // namespace fqc::worker
