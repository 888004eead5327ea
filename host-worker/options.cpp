/*
 * Turns the convert command's JSON options into checked conversion settings, then derives from the
 * source's tracks and format the output frame duration, picture size, square-pixel width and audio
 * plan. readConversionSettings runs only the checks that need no file: the size rule, the audio
 * codec and the profile. Frame rate and audio numbers are checked in outputFrameDuration and
 * audioTrackPlan, which take a source track. Every failure is an Outcome or Done error built by
 * fail from a fixed message.
 */
#include "host-worker/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

namespace host_worker {

namespace {

using nlohmann::json;
using fqc::worker::maxSide;

// Exact membership in a fixed list; used for the audio sample rate, bit depth and bitrate.
bool oneOf(std::int64_t value, std::span<const std::int64_t> accepted) {
    return std::ranges::find(accepted, value) != accepted.end();
}

}  // namespace

Done checkSize(const ExportOptions& o) {
    if (!fqc::worker::sizeRuleHolds(o)) return fail(sizeMessage);
    return {};
}

Done checkAudioCodec(const ExportOptions& o) {
    if (!fqc::worker::audioCodecKnown(o)) return fail(audioCodecMessage);
    return {};
}

Outcome<ConversionSettings> readConversionSettings(const json& dictionary, const std::string& profile) {
    ConversionSettings settings;
    settings.options = readOptions(dictionary);
    settings.keepAlpha = keepsAlpha(profile, settings.options);
    // Each check returns at once, so only the first fault in this order is reported: width 1 with
    // codec "mp3" fails on size, and a bad codec with an unknown profile fails on the codec.
    if (auto ok = checkSize(settings.options); !ok) return std::unexpected(ok.error());
    if (auto ok = checkAudioCodec(settings.options); !ok) return std::unexpected(ok.error());
    const auto info = lookupProfile(profile);
    if (!info) return fail("Unknown export profile");
    settings.profile = *info;
    return settings;
}

std::optional<double> parseDecimal(const std::string& text) {
    // Plain decimals only: an optional sign, digits and at most one point. No exponent, no
    // hexadecimal, no "inf" or "nan", no blanks.
    std::string_view s = text;
    std::size_t i = 0;
    // The sign is stepped over here and re-applied at the end because from_chars takes no leading
    // '+'; "+50" parses its body "50" and returns 50.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t numberStart = i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // digits counts both sides of the point, so ".5" and "5." pass while "." and "" fail; an
    // exponent or trailing text stops the scan early, so "1e2" and "25 " fail here.
    if (digits == 0 || i != s.size()) return std::nullopt;
    double value = 0;
    const auto body = s.substr(numberStart);
    const auto result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::fixed);
    if (result.ec == std::errc::result_out_of_range) {
        // Only a very long run of digits gets here; it is far outside any accepted range.
        value = std::numeric_limits<double>::infinity();
    } else if (result.ec != std::errc{}) {
        return std::nullopt;
    }
    return s[0] == '-' ? -value : value;
}

Outcome<av::Time> outputFrameDuration(const ExportOptions& options, const av::Track& video) {
    // Every computed duration uses this timescale: "25" becomes 60000/25 = 2400 ticks, "24" 2500
    // and "120" 500.
    constexpr std::int32_t timescale = 60000;
    if (options.fps == "source") {
        const av::Time& step = video.min_frame_duration;
        if (step.is_numeric() && step.value > 0) return step;
        // Without a measured step the nominal rate holds when it is a real rate; raising a
        // 24 fps track to 30 would make every frame miss its time.
        double rate = video.nominal_frame_rate;
        if (!std::isfinite(rate) || !(rate > 0)) rate = 30;
        return av::Time::from_seconds(1.0 / rate, timescale);
    }
    const auto rate = parseDecimal(options.fps);
    // The negated range test also refuses the infinity an overlong digit run produces.
    if (!rate || !(*rate >= 1 && *rate <= 120)) return fail(frameRateMessage);
    // Only these exact texts give NTSC fractions; "29.970" passes the range test but falls through
    // to 60000/29.97, which rounds to 2002.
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
    // Also catches a source format without usable dimensions when no size was given.
    if (size.width < 1 || size.height < 1) return fail("Invalid video dimensions");
    return size;
}

std::optional<av::PixelAspectRatio> sourcePixelAspect(const av::FormatExtensions& source) {
    // The shape the application's previews and stills show, too.
    if (av::shown_pixel_aspect(source) == 1) return std::nullopt;
    return source.pixel_aspect_ratio;
}

double aspectRatio(const std::optional<av::PixelAspectRatio>& shape) {
    return shape ? shape->horizontal_spacing / shape->vertical_spacing : 1;
}

Outcome<av::Dimensions> squarePixelSize(av::Dimensions source, double pixelAspect, std::int32_t step) {
    // Rounds to the nearest whole step, halves away from zero. For example, 720 × 16/11 = 1047.27
    // gives 1047 at step 1, and at step 16 gives 65.45 steps, rounded to 65, so 1040. max keeps at
    // least one step.
    const double steps = std::max(std::round(double(source.width) * pixelAspect / step), 1.0);
    // The negated comparison also refuses a NaN result from a NaN aspect.
    if (source.width < 1 || source.height < 1 || !(steps * step <= double(maxSide))) {
        return fail("Invalid video dimensions");
    }
    return av::Dimensions{std::int32_t(steps) * step, source.height};
}

Outcome<AudioTrackPlan> audioTrackPlan(const ExportOptions& options, const av::Track& audio) {
    AudioTrackPlan plan;
    // Copy returns the default passthrough plan without checking any number or the channel limit,
    // so a 6-channel track passes.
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
    // All three numbers are checked for every re-encoding codec, even where the format ignores
    // one, in this order and with one shared message.
    if (!oneOf(options.audioSampleRate, fqc::worker::audioSampleRates)) return fail(audioSettingsMessage);
    if (!oneOf(options.audioBitDepth, fqc::worker::audioBitDepths)) return fail(audioSettingsMessage);
    if (!oneOf(options.audioBitrate, fqc::worker::audioBitrates)) return fail(audioSettingsMessage);

    // Channels are looked at only after the numbers, so an unlisted bit depth is reported before a
    // 6-channel source.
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
    // The option is in kbit/s: 192 becomes 192000 bit/s.
    if (format == AudioFormat::aac) plan.write.bitRate = options.audioBitrate * 1000;
    if (format == AudioFormat::appleLossless) plan.write.bitDepthHint = options.audioBitDepth;
    if (format == AudioFormat::linearPcm) plan.write.pcmBitDepth = options.audioBitDepth;
    return plan;
}

}  // namespace host_worker
