#include "framequill_worker/profiles.hpp"

#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framequill_codec/foreign_codes.hpp"
#include "framequill_codec/metadata.hpp"
#include "framequill_worker/export_options.hpp"

namespace fqc::worker {
namespace {

TEST(CodecProfile, TableRowsHaveTheirFamilyAndAlpha) {
    struct Row {
        std::string_view id, name, family;
        bool alpha;
    };
    const Row expected[] = {
        {"fqc-standard", "FQC 8 Bit Normal", "FQC", true},
        {"fqc-high", "FQC 8 Bit High", "FQC", true},
        {"fqc-high10", "FQC 10 Bit High", "FQC", true},
        {"hap", "HAP RGB", "HAP", false},
        {"hap-alpha", "HAP Alpha", "HAP", true},
        {"hap-q", "HAP Q", "HAP", false},
        {"hap-q-alpha", "HAP Q Alpha", "HAP", true},
        {"dxv", "DXV 3 Normal RGB", "DXV", false},
        {"dxv-alpha", "DXV 3 Normal Alpha", "DXV", true},
        {"notchlc", "NotchLC RGB \xC2\xB7 Native", "NotchLC", false},
        {"prores-proxy", "ProRes 422 Proxy", "ProRes", false},
        {"prores-lt", "ProRes 422 LT", "ProRes", false},
        {"prores-422", "ProRes 422", "ProRes", false},
        {"prores-hq", "ProRes 422 HQ", "ProRes", false},
        {"prores-4444", "ProRes 4444", "ProRes", true},
        {"prores-xq", "ProRes 4444 XQ", "ProRes", true},
        {"h264", "H.264", "H.264", false},
        {"hevc", "HEVC 10 Bit", "HEVC", false},
    };
    const auto all = CodecProfile::all();
    ASSERT_EQ(all.size(), std::size(expected));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(all[i].id, expected[i].id);
        EXPECT_EQ(all[i].name, expected[i].name);
        EXPECT_EQ(CodecProfile::family(all[i].id), expected[i].family);
        EXPECT_EQ(CodecProfile::supportsAlpha(all[i].id), expected[i].alpha);
    }
    // Every family the picker offers has at least one profile, and no profile is left out.
    std::set<std::string_view> families(CodecProfile::families().begin(), CodecProfile::families().end());
    EXPECT_EQ(families.size(), 7u);
    for (const auto& profile : all) EXPECT_TRUE(families.contains(CodecProfile::family(profile.id)));
}

TEST(CodecProfile, RulesForIdsOutsideTheTable) {
    struct Case {
        std::string_view id, family;
        bool alpha;
    };
    const Case cases[] = {
        {"", "HEVC", false},          {"unknown", "HEVC", false},   {"fqc-future", "FQC", true},
        {"FQC-standard", "HEVC", false}, {"dxvx", "DXV", false},    {"dxv-", "DXV", false},
        {"hapless", "HAP", false},    {"prores-", "ProRes", false}, {"notchlc2", "HEVC", false},
        {"h265", "HEVC", false},      {"fqc", "HEVC", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(CodecProfile::family(c.id), c.family);
        EXPECT_EQ(CodecProfile::supportsAlpha(c.id), c.alpha);
    }
}

// The SDK's encoders and decoders take 16-bit samples only for FQC 10 Bit High and NotchLC,
// and only FQC 10 Bit High writes 10-bit alpha: the rows read this from the codec's own
// profiles and foreign codes, where the media decoder reads it too.
TEST(CodecProfile, SampleAndAlphaBitsComeFromTheCodec) {
    struct Case {
        std::string_view id;
        std::uint32_t sampleBits, alphaBits;
    };
    const Case cases[] = {
        {"fqc-standard", 8, 8}, {"fqc-high", 8, 8}, {"fqc-high10", 16, 10}, {"hap", 8, 8},
        {"hap-q-alpha", 8, 8},  {"dxv", 8, 8},      {"notchlc", 16, 8},      {"prores-4444", 8, 8},
    };
    for (const Case& c : cases) {
        const auto row = lookupProfile(c.id);
        ASSERT_TRUE(row) << c.id;
        EXPECT_EQ(row->sampleBits(), c.sampleBits) << c.id;
        EXPECT_EQ(row->alphaBits(), c.alphaBits) << c.id;
    }
    EXPECT_EQ(sample_bits(Profile::hdr4x4), 16u);
    EXPECT_EQ(alpha_bits(Profile::astc6x6), 8u);
    EXPECT_EQ(find_foreign_code("nclc")->sample_bits, 16u);
    EXPECT_EQ(find_foreign_code("Hap7")->sample_bits, 8u);  // read, never written
}

TEST(ExportOptions, PassthroughIgnoresOnlyTheAudioEncodingFields) {
    struct Case {
        const char* what;
        void (*change)(ExportOptions&);
        bool passthrough;
    };
    const Case cases[] = {
        {"defaults", [](ExportOptions&) {}, true},
        {"bit rate", [](ExportOptions& o) { o.audioBitrate = 320; }, true},
        {"sample rate", [](ExportOptions& o) { o.audioSampleRate = 44100; }, true},
        {"bit depth", [](ExportOptions& o) { o.audioBitDepth = 16; }, true},
        {"width", [](ExportOptions& o) { o.width = 1280; }, false},
        {"height", [](ExportOptions& o) { o.height = 720; }, false},
        {"fps", [](ExportOptions& o) { o.fps = "25"; }, false},
        {"alpha dropped", [](ExportOptions& o) { o.preserveAlpha = false; }, false},
        {"audio off, still copy", [](ExportOptions& o) { o.audioEnabled = false; }, false},
        {"audio codec", [](ExportOptions& o) { o.audioCodec = "aac"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExportOptions options;
        c.change(options);
        EXPECT_EQ(options.isPassthrough(), c.passthrough);
        EXPECT_EQ(options == ExportOptions{}, std::string_view(c.what) == "defaults");
    }
}

TEST(ExportOptions, JsonHoldsAllNineKeysCompactly) {
    const auto text = ExportOptions{}.json();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(' '), std::string::npos);
    EXPECT_EQ(text->find('\n'), std::string::npos);
    const nlohmann::json parsed = nlohmann::json::parse(*text);
    const nlohmann::json expected = {
        {"width", 0},         {"height", 0},          {"fps", "source"},
        {"preserveAlpha", true}, {"audioEnabled", true}, {"audioCodec", "copy"},
        {"audioBitrate", 256}, {"audioSampleRate", 48000}, {"audioBitDepth", 24},
    };
    EXPECT_EQ(parsed, expected);
    EXPECT_TRUE(parsed["width"].is_number_integer());

    ExportOptions changed;
    changed.width = 1280;
    changed.fps = "29.97";
    changed.audioEnabled = false;
    const nlohmann::json other = nlohmann::json::parse(*changed.json());
    EXPECT_EQ(other["width"], 1280);
    EXPECT_EQ(other["fps"], "29.97");
    EXPECT_EQ(other["audioEnabled"], false);
}

TEST(ExportOptions, TextThatIsNotUtf8CannotBeEncoded) {
    ExportOptions options;
    options.fps = "\xFF";
    EXPECT_FALSE(options.json());
}

}  // namespace
}  // namespace fqc::worker
