/*
 * Checks the export options with GoogleTest: defaults and mistyped JSON in readOptions, the order
 * of readConversionSettings' checks, the profile table and alpha rule, frame durations, output and
 * square-pixel sizes, pixel-aspect filtering and audio track plans. Most tests walk tables and tag
 * each failure with its input. The last test feeds randomly mutated option texts through
 * parseOptionsArgument and readConversionSettings and accepts only known error messages.
 */
#include "host-worker/options.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <random>

#include "host-worker/sdk_handoff.hpp"
#include "host-worker/worker.hpp"

namespace {

using namespace host_worker;
using nlohmann::json;

// Errors are compared as describeError's text, the same strings the tables hold.
std::string messageOf(const WorkerError& error) { return describeError(error); }

// "" when the settings pass.
std::string settingsMessage(const char* options, const std::string& profile = "prores-422") {
    // json::parse throws on malformed text, so every table entry must be valid JSON; only settings
    // errors become messages.
    const auto settings = readConversionSettings(json::parse(options), profile);
    return settings ? "" : messageOf(settings.error());
}

TEST(Options, DefaultsAndWrongTypes) {
    // An empty object yields every default; the same defaults are expected below for wrongly typed
    // values.
    const ExportOptions defaults = readOptions(json::object());
    EXPECT_EQ(defaults.width, 0);
    EXPECT_EQ(defaults.height, 0);
    EXPECT_EQ(defaults.fps, "source");
    EXPECT_TRUE(defaults.preserveAlpha);
    EXPECT_TRUE(defaults.audioEnabled);
    EXPECT_EQ(defaults.audioCodec, "copy");
    EXPECT_EQ(defaults.audioBitrate, 256);
    EXPECT_EQ(defaults.audioSampleRate, 48000);
    EXPECT_EQ(defaults.audioBitDepth, 24);

    // Values of another JSON type count as absent: a number is no frame-rate text, a number no
    // flag, a flag or fraction no integer.
    const ExportOptions odd = readOptions(json::parse(
        R"({"width":1920.5,"height":true,"fps":25,"preserveAlpha":0,"audioEnabled":"false","audioCodec":null,)"
        R"("audioBitrate":"320","audioSampleRate":[44100],"audioBitDepth":{}})"));
    // A fractional width, a boolean height and string or array values all fall back to defaults
    // instead of failing.
    EXPECT_EQ(odd.width, 0);
    EXPECT_EQ(odd.height, 0);
    EXPECT_EQ(odd.fps, "source");
    EXPECT_TRUE(odd.preserveAlpha);
    EXPECT_TRUE(odd.audioEnabled);
    EXPECT_EQ(odd.audioCodec, "copy");
    EXPECT_EQ(odd.audioBitrate, 256);
    EXPECT_EQ(odd.audioSampleRate, 48000);
    EXPECT_EQ(odd.audioBitDepth, 24);

    const ExportOptions given = readOptions(json::parse(
        R"({"width":1280.0,"height":720,"fps":"29.97","preserveAlpha":false,"audioEnabled":false,)"
        R"("audioCodec":"alac","audioBitrate":128,"audioSampleRate":96000,"audioBitDepth":16})"));
    // 1280.0 is a whole number, so unlike 1920.5 it is read as 1280.
    EXPECT_EQ(given.width, 1280);
    EXPECT_EQ(given.height, 720);
    EXPECT_EQ(given.fps, "29.97");
    EXPECT_FALSE(given.preserveAlpha);
    EXPECT_FALSE(given.audioEnabled);
    EXPECT_EQ(given.audioCodec, "alac");
    EXPECT_EQ(given.audioBitrate, 128);
    EXPECT_EQ(given.audioSampleRate, 96000);
    EXPECT_EQ(given.audioBitDepth, 16);
}

TEST(Options, ChecksBeforeAnyFileIsTouched) {
    const std::string size = sizeMessage;
    // Width and height of 0 both mean the source size. A single given side, negatives and anything
    // above 16384 break the size rule, while 16384 on both sides passes.
    const std::pair<const char*, std::string> cases[] = {
        {R"({})", ""},
        {R"({"width":0,"height":0})", ""},
        {R"({"width":1,"height":1})", ""},
        {R"({"width":16384,"height":16384})", ""},
        {R"({"width":1920})", size},
        {R"({"height":1080})", size},
        {R"({"width":1920,"height":0})", size},
        {R"({"width":-2,"height":-2})", size},
        {R"({"width":16385,"height":100})", size},
        {R"({"width":100,"height":16385})", size},
        // Beyond any integer type, yet clearly too wide.
        {R"({"width":1e30,"height":100})", size},
        {R"({"width":18446744073709551615,"height":100})", size},
        {R"({"audioCodec":"aac"})", ""},
        {R"({"audioCodec":"pcm"})", ""},
        {R"({"audioCodec":"alac"})", ""},
        {R"({"audioCodec":"mp3"})", audioCodecMessage},
        {R"({"audioCodec":"AAC"})", audioCodecMessage},
        {R"({"audioCodec":"mp3","audioEnabled":false})", audioCodecMessage},
        // The size is checked before the codec, the codec before the profile.
        {R"({"width":1,"audioCodec":"mp3"})", size},
        // Frame rate and audio numbers wait for the source.
        {R"({"fps":"500","audioBitrate":1})", ""},
    };
    for (const auto& [options, message] : cases) EXPECT_EQ(settingsMessage(options), message) << options;

    // With both a bad codec and an unknown profile, the codec message wins.
    EXPECT_EQ(settingsMessage(R"({"audioCodec":"mp3"})", "nope"), audioCodecMessage);
    // Profile ids match exactly: a case change, a trailing space and the empty string all miss.
    for (const char* unknown : {"nope", "fqc-ultra", "FQC-high", "prores", "hevc ", ""}) {
        EXPECT_EQ(settingsMessage("{}", unknown), "Unknown export profile") << unknown;
    }
}

TEST(Options, ProfilesAndAlpha) {
    // These ids take the system writer path; the ids below go through the SDK.
    for (const char* id : {"prores-proxy", "prores-lt", "prores-422", "prores-hq", "prores-4444", "prores-xq", "h264", "hevc"}) {
        ASSERT_TRUE(lookupProfile(id)) << id;
        EXPECT_EQ(lookupProfile(id)->path, ConversionPath::systemWriter) << id;
    }
    EXPECT_EQ(lookupProfile("prores-xq")->systemCodec, av::fourcc("ap4x"));
    for (const char* id : {"fqc-standard", "fqc-high", "fqc-high10", "hap", "hap-alpha", "hap-q", "hap-q-alpha", "dxv",
                           "dxv-alpha", "notchlc"}) {
        ASSERT_TRUE(lookupProfile(id)) << id;
        EXPECT_EQ(lookupProfile(id)->path, ConversionPath::sdk) << id;
    }

    ExportOptions keep;
    ExportOptions drop;
    drop.preserveAlpha = false;
    struct Case {
        const char* profile;
        bool withKeep, withDrop;
    };
    // With preserveAlpha off, no profile keeps alpha. With it on, hap, hap-q, dxv and notchlc
    // still drop it, while the other listed profiles keep it.
    const Case cases[] = {
        {"hap-alpha", true, false}, {"hap-q-alpha", true, false}, {"dxv-alpha", true, false},
        {"hap", false, false},      {"hap-q", false, false},      {"dxv", false, false},
        {"notchlc", false, false},  {"fqc-high10", true, false},  {"prores-4444", true, false},
        {"h264", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keepsAlpha(c.profile, keep), c.withKeep) << c.profile;
        EXPECT_EQ(keepsAlpha(c.profile, drop), c.withDrop) << c.profile;
    }
    // The settings carry keepsAlpha's answer, so an alpha profile with preserveAlpha false ends up
    // without alpha.
    const auto settings = readConversionSettings(json::parse(R"({"preserveAlpha":false})"), "hap-alpha");
    ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->keepAlpha);
}

// A 1920×1080 video track whose measured step and nominal rate the caller sets.
av::Track videoTrack(av::Time step, float nominal) {
    av::Track track;
    track.media_type = av::MediaType::video;
    track.min_frame_duration = step;
    track.nominal_frame_rate = nominal;
    av::FormatDescription format;
    format.media_type = av::MediaType::video;
    format.dimensions = {1920, 1080};
    track.format_descriptions.push_back(format);
    return track;
}

TEST(Options, FrameDuration) {
    // With a measured 1001/30000 step, "source" returns that step unchanged.
    const av::Track ntsc = videoTrack(av::Time::make(1001, 30000), 29.97f);
    struct Case {
        const char* fps;
        std::int64_t value;
        std::int32_t timescale;
    };
    // Other rates give 60000 ticks divided by the rate: "+50" is read as 50 and gives 1200, and
    // "23.9760" gives 2502.5, which rounds to 2503.
    const Case accepted[] = {
        {"source", 1001, 30000}, {"23.976", 1001, 24000}, {"29.97", 1001, 30000}, {"59.94", 1001, 60000},
        {"25", 2400, 60000},     {"120", 500, 60000},     {"1", 60000, 60000},    {"24", 2500, 60000},
        {"30.0", 2000, 60000},   {"+50", 1200, 60000},
        // Only the exact texts take the NTSC durations.
        {"29.970", 2002, 60000}, {"23.9760", 2503, 60000},
    };
    for (const Case& c : accepted) {
        ExportOptions options;
        options.fps = c.fps;
        const auto duration = outputFrameDuration(options, ntsc);
        ASSERT_TRUE(duration) << c.fps;
        EXPECT_EQ(duration->value, c.value) << c.fps;
        EXPECT_EQ(duration->timescale, c.timescale) << c.fps;
    }
    // The refused texts cover both range edges, blanks, suffixes, hexadecimal, exponent forms, inf
    // and nan, a lone point and the wrong case of "source", all with one message.
    for (const char* refused : {"0.5", "121", "0", "-30", "120.001", "", " 25", "25 ", "25fps", "0x1p4", "inf", "nan",
                                "1e999", "1e-999", "1e2", ".", "e5", "Source"}) {
        ExportOptions options;
        options.fps = refused;
        const auto duration = outputFrameDuration(options, ntsc);
        ASSERT_FALSE(duration) << refused;
        EXPECT_EQ(messageOf(duration.error()), frameRateMessage) << refused;
    }

    // Without a measured step a real nominal rate counts (24 stays 24); anything else is 30.
    const std::tuple<av::Track, std::int64_t> fallbacks[] = {
        {videoTrack(av::Time::invalid(), 24.0f), 2500},
        {videoTrack(av::Time::invalid(), std::numeric_limits<float>::quiet_NaN()), 2000},
        {videoTrack(av::Time::invalid(), std::numeric_limits<float>::infinity()), 2000},
        {videoTrack(av::Time::invalid(), -24.0f), 2000},
        {videoTrack(av::Time::make(0, 600), 60.0f), 1000},
        {videoTrack(av::Time::invalid(), 0.0f), 2000},
        {videoTrack(av::Time::invalid(), 50.0f), 1200},
    };
    for (const auto& [track, value] : fallbacks) {
        // Default options ask for "source", so only the track decides.
        const auto duration = outputFrameDuration(ExportOptions{}, track);
        ASSERT_TRUE(duration);
        EXPECT_EQ(duration->value, value);
        EXPECT_EQ(duration->timescale, 60000);
    }
}

TEST(Options, OutputSize) {
    av::FormatDescription source;
    source.dimensions = {1920, 1080};
    ExportOptions options;
    // With no size given, the source's 1920×1080 is kept.
    auto size = outputSize(options, source);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1920);
    EXPECT_EQ(size->height, 1080);

    // Giving both sides replaces the source size even when the shape changes.
    options.width = 1080;
    options.height = 1080;
    size = outputSize(options, source);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1080);
    EXPECT_EQ(size->height, 1080);

    av::FormatDescription empty;
    // A default format description gives no usable size, so the final dimension check fails.
    const auto bad = outputSize(ExportOptions{}, empty);
    ASSERT_FALSE(bad);
    EXPECT_EQ(messageOf(bad.error()), "Invalid video dimensions");
}

// What a file states of its pixel shape counts only within what formats and cameras use; a
// missing, empty or damaged one is square.
TEST(Options, SourcePixelAspect) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Kept shapes run from common non-square ratios out to the 4:1 and 1:4 edges. Equal sides such
    // as 9:9 count as square, and zero, negative, non-finite or far-out ratios are dropped.
    const struct {
        std::optional<av::PixelAspectRatio> stated;
        bool kept;
    } cases[] = {
        {std::nullopt, false},
        {av::PixelAspectRatio{8, 9}, true},
        {av::PixelAspectRatio{64, 45}, true},
        {av::PixelAspectRatio{4, 3}, true},
        {av::PixelAspectRatio{4, 1}, true},
        {av::PixelAspectRatio{1, 4}, true},
        {av::PixelAspectRatio{1, 1}, false},
        {av::PixelAspectRatio{9, 9}, false},
        {av::PixelAspectRatio{0, 1}, false},
        {av::PixelAspectRatio{1, 0}, false},
        {av::PixelAspectRatio{-8, 9}, false},
        {av::PixelAspectRatio{100, 1}, false},
        {av::PixelAspectRatio{1, 65535}, false},
        {av::PixelAspectRatio{nan, 1}, false},
        {av::PixelAspectRatio{inf, inf}, false},
    };
    for (const auto& c : cases) {
        av::FormatExtensions extensions;
        extensions.pixel_aspect_ratio = c.stated;
        const auto shape = sourcePixelAspect(extensions);
        SCOPED_TRACE(c.stated ? std::to_string(c.stated->horizontal_spacing) + ":" + std::to_string(c.stated->vertical_spacing)
                              : "none");
        EXPECT_EQ(bool(shape), c.kept);
        // aspectRatio is horizontal over vertical spacing for a kept shape and 1 otherwise.
        EXPECT_EQ(aspectRatio(shape), c.kept ? c.stated->horizontal_spacing / c.stated->vertical_spacing : 1);
    }
}

// The SDK's roads store square pixels at the shown width, rounded to the columns each encoder
// takes; the height stays.
TEST(Options, SquarePixelSizeForEachSdkProfile) {
    // Expected widths are the source width times the aspect, rounded to the profile's step: 720 ×
    // 8/9 = 640, 1440 × 4/3 = 1920 and 720 × 64/45 = 1024 need no rounding.
    const struct {
        av::Dimensions source;
        double aspect;
        const char* profile;
        std::int32_t width;
    } cases[] = {
        {{720, 480}, 8.0 / 9, "hap", 640},
        {{1440, 1080}, 4.0 / 3, "dxv", 1920},
        {{720, 576}, 64.0 / 45, "notchlc", 1024},
        // 1047.27 wide.
        {{720, 576}, 16.0 / 11, "fqc-standard", 1047},
        {{720, 576}, 16.0 / 11, "hap-q-alpha", 1048},
        {{720, 576}, 16.0 / 11, "dxv-alpha", 1040},
        // 654.5 wide: halves round up.
        {{720, 480}, 10.0 / 11, "fqc-high10", 655},
        {{720, 480}, 10.0 / 11, "dxv", 656},
        // Never narrower than one step.
        {{2, 8}, 8.0 / 9, "fqc-high", 2},
        {{2, 8}, 8.0 / 9, "hap", 4},
        {{2, 8}, 1.0 / 4, "dxv", 16},
    };
    // For {2, 8} at 1/4 the shown width is 0.5, which rounds to zero steps and is lifted to one,
    // so dxv's 16 is that profile's step itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.source.width) + " at " + std::to_string(c.aspect));
        // sdkWidthStep supplies the column step for each profile, which is why 1047.27 lands on
        // 1047, 1048 or 1040.
        const auto size = squarePixelSize(c.source, c.aspect, sdkWidthStep(*lookupProfile(c.profile)));
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.source.height);
    }
    // Shown wider than any profile takes, or no picture at all.
    for (const av::Dimensions source : {av::Dimensions{16384, 16}, av::Dimensions{0, 480}, av::Dimensions{720, 0}}) {
        // 16384 × 4/3 exceeds the largest side even at step 1, and a zero side is refused whatever
        // the aspect.
        const auto size = squarePixelSize(source, 4.0 / 3, 1);
        ASSERT_FALSE(size);
        EXPECT_EQ(messageOf(size.error()), "Invalid video dimensions");
    }
}

// Builds an lpcm audio track; with no channel count, the format has no audio stream description at
// all.
av::Track audioTrack(std::optional<std::uint32_t> channels) {
    av::Track track;
    track.media_type = av::MediaType::audio;
    av::FormatDescription format;
    format.media_type = av::MediaType::audio;
    format.media_subtype = av::fourcc("lpcm");
    if (channels) format.audio = av::AudioStreamDescription{48000, format.media_subtype, *channels, 16, 1};
    track.format_descriptions.push_back(format);
    return track;
}

TEST(Options, AudioTrackPlans) {
    ExportOptions copy;
    const auto surround = audioTrack(6u);
    // Copy is the default codec and skips every check, so even a 6-channel track passes and its
    // first format description becomes the hint.
    const auto passed = audioTrackPlan(copy, surround);
    ASSERT_TRUE(passed);
    EXPECT_TRUE(passed->passthrough);
    ASSERT_TRUE(passed->sourceFormatHint);
    EXPECT_EQ(passed->sourceFormatHint->media_subtype, av::fourcc("lpcm"));

    ExportOptions aac;
    aac.audioCodec = "aac";
    aac.audioBitrate = 192;
    aac.audioSampleRate = 44100;
    // A mono source stays mono, and only AAC gets a bitrate: 192 kbit/s is stored as 192000.
    const auto encoded = audioTrackPlan(aac, audioTrack(1u));
    ASSERT_TRUE(encoded);
    EXPECT_FALSE(encoded->passthrough);
    EXPECT_EQ(encoded->read.sampleRate, 44100);
    EXPECT_EQ(encoded->read.channels, 1u);
    EXPECT_EQ(encoded->write.format, AudioFormat::aac);
    EXPECT_EQ(encoded->write.sampleRate, 44100);
    EXPECT_EQ(encoded->write.channels, 1u);
    EXPECT_EQ(encoded->write.bitRate, 192000);
    EXPECT_EQ(encoded->write.bitDepthHint, std::nullopt);
    EXPECT_EQ(encoded->write.pcmBitDepth, std::nullopt);

    ExportOptions pcm;
    pcm.audioCodec = "pcm";
    pcm.audioBitDepth = 16;
    // Without an audio description, the plan falls back to stereo.
    const auto linear = audioTrackPlan(pcm, audioTrack(std::nullopt));
    ASSERT_TRUE(linear);
    EXPECT_EQ(linear->write.format, AudioFormat::linearPcm);
    EXPECT_EQ(linear->write.channels, 2u);
    EXPECT_EQ(linear->write.pcmBitDepth, 16);
    EXPECT_EQ(linear->write.bitRate, std::nullopt);

    ExportOptions alac;
    alac.audioCodec = "alac";
    // Left at the defaults, ALAC writes at 48000 with a bit-depth hint of 24.
    const auto lossless = audioTrackPlan(alac, audioTrack(2u));
    ASSERT_TRUE(lossless);
    EXPECT_EQ(lossless->write.format, AudioFormat::appleLossless);
    EXPECT_EQ(lossless->write.bitDepthHint, 24);
    EXPECT_EQ(lossless->write.sampleRate, 48000);

    struct Refusal {
        std::int64_t sampleRate, bitDepth, bitrate;
        std::uint32_t channels;
        std::string message;
    };
    // Rows follow the check order: sample rate, bit depth, bitrate, then channels. 160 is not an
    // accepted bitrate and fails even for PCM and ALAC, which do not use it. 48000, 24 and 256
    // pass, so the fourth row reaches the channel limit.
    const Refusal refusals[] = {
        {22050, 16, 160, 2, audioSettingsMessage},  // the sample rate is tested first
        {48000, 32, 160, 2, audioSettingsMessage},
        {48000, 24, 160, 2, audioSettingsMessage},
        {48000, 24, 256, 3, multichannelMessage},
        {48000, 8, 256, 6, audioSettingsMessage},  // numbers before channels
    };
    // Every re-encoding codec must give the same refusals.
    for (const char* codec : {"aac", "pcm", "alac"}) {
        for (const Refusal& r : refusals) {
            ExportOptions options;
            options.audioCodec = codec;
            options.audioSampleRate = r.sampleRate;
            options.audioBitDepth = r.bitDepth;
            options.audioBitrate = r.bitrate;
            const auto plan = audioTrackPlan(options, audioTrack(r.channels));
            ASSERT_FALSE(plan) << codec;
            EXPECT_EQ(messageOf(plan.error()), r.message) << codec << " " << r.sampleRate;
        }
    }
}

// Mutated option texts either parse into settings or fail with one of the known messages,
// never anything else.
TEST(Options, MutatedOptionTexts) {
    // The seed is a complete, valid option set with several non-default values.
    const std::string seed =
        R"({"width":1920,"height":1080,"fps":"29.97","preserveAlpha":false,"audioEnabled":true,)"
        R"("audioCodec":"aac","audioBitrate":256,"audioSampleRate":48000,"audioBitDepth":24})";
    // The alphabet mixes JSON punctuation, digits, letters of the JSON literals, escape characters
    // and non-ASCII bytes, so edits give both broken and plausible JSON.
    const std::string alphabet = "{}[]\",:0123456789.-+eE truefalsnul\\/\xff\xc3";
    // A fixed seed makes the 3000 rounds identical on every run, so a failure can be replayed.
    std::mt19937 random(20261212);
    const std::vector<std::string> known{sizeMessage, audioCodecMessage, "Unknown export profile"};
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        // Each round applies one to six edits: replace a character, insert one, or erase up to
        // eight.
        const int edits = 1 + int(random() % 6);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0: text[at] = c; break;
                case 1: text.insert(text.begin() + std::ptrdiff_t(at), c); break;
                default: text.erase(at, 1 + random() % 8); break;
            }
        }
        // Text that fails to parse must fail as av::Error rather than any other error kind; text
        // that parses must be an object.
        const auto parsed = parseOptionsArgument(text);
        if (!parsed) {
            EXPECT_TRUE(std::holds_alternative<av::Error>(parsed.error())) << text;
            continue;
        }
        ASSERT_TRUE(parsed->is_object()) << text;
        // "hevc" is a known profile, and frame rate and audio numbers are not checked at this
        // stage, so only the listed messages may come back.
        const auto settings = readConversionSettings(*parsed, "hevc");
        if (!settings) {
            const std::string message = describeError(settings.error());
            EXPECT_NE(std::find(known.begin(), known.end(), message), known.end()) << text << " -> " << message;
        }
    }
}

}  // namespace
