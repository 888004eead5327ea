#include "options.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace host_worker {

namespace {

using nlohmann::json;

const json* member(const json& dictionary, const char* key) {
    if (!dictionary.is_object()) return nullptr;
    const auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &*it;
}

// Whole numbers of any magnitude count, saturated to 64 bits, so a huge width still fails
// the size rule instead of quietly meaning "source size".
std::optional<std::int64_t> wholeNumber(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_integer() && value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        return n > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                            : std::int64_t(n);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return std::int64_t(d);
    }
    return std::nullopt;
}

std::optional<std::string> text(const json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> flag(const json* value) {
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

bool oneOf(std::int64_t value, std::initializer_list<std::int64_t> accepted) {
    for (auto a : accepted) {
        if (value == a) return true;
    }
    return false;
}

constexpr std::int64_t maxSide = 16384;

}  // namespace

ExportOptions readOptions(const json& dictionary) {
    ExportOptions o;
    if (auto v = wholeNumber(member(dictionary, "width"))) o.width = *v;
    if (auto v = wholeNumber(member(dictionary, "height"))) o.height = *v;
    if (auto v = text(member(dictionary, "fps"))) o.fps = *v;
    if (auto v = flag(member(dictionary, "preserveAlpha"))) o.preserveAlpha = *v;
    if (auto v = flag(member(dictionary, "audioEnabled"))) o.audioEnabled = *v;
    if (auto v = text(member(dictionary, "audioCodec"))) o.audioCodec = *v;
    if (auto v = wholeNumber(member(dictionary, "audioBitrate"))) o.audioBitrate = *v;
    if (auto v = wholeNumber(member(dictionary, "audioSampleRate"))) o.audioSampleRate = *v;
    if (auto v = wholeNumber(member(dictionary, "audioBitDepth"))) o.audioBitDepth = *v;
    return o;
}

Done checkSize(const ExportOptions& o) {
    const bool negative = o.width < 0 || o.height < 0;
    const bool oneZero = (o.width == 0) != (o.height == 0);
    const bool tooLarge = o.width > maxSide || o.height > maxSide;
    if (negative || oneZero || tooLarge) return fail(sizeMessage);
    return {};
}

Done checkAudioCodec(const ExportOptions& o) {
    for (const char* codec : {"copy", "aac", "pcm", "alac"}) {
        if (o.audioCodec == codec) return {};
    }
    return fail(audioCodecMessage);
}

std::optional<ProfileInfo> lookupProfile(const std::string& profile) {
    struct Row {
        const char* id;
        ProfileInfo info;
    };
    static const std::array<Row, 18> rows{{
        {"prores-proxy", {ConversionPath::systemWriter, av::fourcc("apco")}},
        {"prores-lt", {ConversionPath::systemWriter, av::fourcc("apcs")}},
        {"prores-422", {ConversionPath::systemWriter, av::fourcc("apcn")}},
        {"prores-hq", {ConversionPath::systemWriter, av::fourcc("apch")}},
        {"prores-4444", {ConversionPath::systemWriter, av::fourcc("ap4h")}},
        {"prores-xq", {ConversionPath::systemWriter, av::fourcc("ap4x")}},
        {"h264", {ConversionPath::systemWriter, av::fourcc("avc1")}},
        {"hevc", {ConversionPath::systemWriter, av::fourcc("hvc1")}},
        {"fqc-standard", {ConversionPath::sdk, 0}},
        {"fqc-high", {ConversionPath::sdk, 0}},
        {"fqc-high10", {ConversionPath::sdk, 0}},
        {"hap", {ConversionPath::sdk, 0}},
        {"hap-alpha", {ConversionPath::sdk, 0}},
        {"hap-q", {ConversionPath::sdk, 0}},
        {"hap-q-alpha", {ConversionPath::sdk, 0}},
        {"dxv", {ConversionPath::sdk, 0}},
        {"dxv-alpha", {ConversionPath::sdk, 0}},
        {"notchlc", {ConversionPath::sdk, 0}},
    }};
    for (const Row& row : rows) {
        if (profile == row.id) return row.info;
    }
    return std::nullopt;
}

bool keepsAlpha(const std::string& profile, const ExportOptions& options) {
    for (const char* opaque : {"hap", "hap-q", "dxv", "notchlc"}) {
        if (profile == opaque) return false;
    }
    return options.preserveAlpha;
}

Outcome<ConversionSettings> readConversionSettings(const json& dictionary, const std::string& profile) {
    ConversionSettings settings;
    settings.options = readOptions(dictionary);
    settings.keepAlpha = keepsAlpha(profile, settings.options);
    if (auto ok = checkSize(settings.options); !ok) return std::unexpected(ok.error());
    if (auto ok = checkAudioCodec(settings.options); !ok) return std::unexpected(ok.error());
    const auto info = lookupProfile(profile);
    if (!info) return fail("Unknown export profile");
    settings.profile = *info;
    return settings;
}

std::optional<double> parseDecimal(const std::string& text) {
    std::string_view s = text;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t numberStart = i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponentDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponentDigits;
        if (exponentDigits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double value = 0;
    const auto body = s.substr(numberStart);
    const auto result = std::from_chars(body.data(), body.data() + body.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        // Too small reads as 0, too large as infinite; either fails a range test.
        const auto e = body.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && body[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (result.ec != std::errc{}) {
        return std::nullopt;
    }
    return s[0] == '-' ? -value : value;
}

Outcome<av::Time> outputFrameDuration(const ExportOptions& options, const av::Track& video) {
    constexpr std::int32_t timescale = 60000;
    if (options.fps == "source") {
        const av::Time& step = video.min_frame_duration;
        if (step.is_numeric() && step.value > 0) return step;
        // Rates below 30 without a measured step are not trusted.
        double rate = video.nominal_frame_rate;
        if (!(rate >= 30)) rate = 30;
        return av::Time::from_seconds(1.0 / rate, timescale);
    }
    const auto rate = parseDecimal(options.fps);
    if (!rate || !(*rate >= 1 && *rate <= 120)) return fail(frameRateMessage);
    if (options.fps == "23.976") return av::Time::make(1001, 24000);
    if (options.fps == "29.97") return av::Time::make(1001, 30000);
    if (options.fps == "59.94") return av::Time::make(1001, 60000);
    return av::Time::from_seconds(1.0 / *rate, timescale);
}

Outcome<av::Dimensions> outputSize(const ExportOptions& options, const av::FormatDescription& source) {
    av::Dimensions size = source.dimensions;
    if (options.width != 0) {
        // Within 1..16384 once the size rule has passed; larger values are refused as well.
        if (options.width > maxSide || options.height > maxSide) return fail(sizeMessage);
        size = av::Dimensions{std::int32_t(options.width), std::int32_t(options.height)};
    }
    if (size.width < 1 || size.height < 1) return fail("Invalid video dimensions");
    return size;
}

Outcome<AudioTrackPlan> audioTrackPlan(const ExportOptions& options, const av::Track& audio) {
    AudioTrackPlan plan;
    if (options.audioCodec == "copy") {
        if (!audio.format_descriptions.empty()) plan.sourceFormatHint = audio.format_descriptions.front();
        return plan;
    }
    AudioFormat format;
    if (options.audioCodec == "aac") {
        format = AudioFormat::aac;
    } else if (options.audioCodec == "alac") {
        format = AudioFormat::appleLossless;
    } else if (options.audioCodec == "pcm") {
        format = AudioFormat::linearPcm;
    } else {
        return fail(audioCodecMessage);
    }
    if (!oneOf(options.audioSampleRate, {44100, 48000, 96000})) return fail(audioSettingsMessage);
    if (!oneOf(options.audioBitDepth, {16, 24})) return fail(audioSettingsMessage);
    if (!oneOf(options.audioBitrate, {128, 192, 256, 320})) return fail(audioSettingsMessage);

    std::uint32_t channels = 2;
    if (!audio.format_descriptions.empty() && audio.format_descriptions.front().audio) {
        const std::uint32_t described = audio.format_descriptions.front().audio->channels_per_frame;
        if (described > 2) return fail(multichannelMessage);
        // A description that counts no channels says nothing; stereo is the safe guess.
        if (described > 0) channels = described;
    }

    plan.passthrough = false;
    const double sampleRate = double(options.audioSampleRate);
    plan.read = AudioReadSettings{sampleRate, channels};
    plan.write.format = format;
    plan.write.sampleRate = sampleRate;
    plan.write.channels = channels;
    if (format == AudioFormat::aac) plan.write.bitRate = options.audioBitrate * 1000;
    if (format == AudioFormat::appleLossless) plan.write.bitDepthHint = options.audioBitDepth;
    if (format == AudioFormat::linearPcm) plan.write.pcmBitDepth = options.audioBitDepth;
    return plan;
}

}  // namespace host_worker
