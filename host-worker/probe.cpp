/*
 * Opens a source (after a refusal check), turns each video and audio track that has a format
 * description into a JSON stream entry, and writes the document out. A video track is required;
 * audio alone fails.
 */
#include "host-worker/probe.hpp"

#include "framequill_worker/process_setup.hpp"

namespace host_worker {

std::string codecTagString(const av::FormatDescription& format) {
    if (av::is_printable_fourcc(format.media_subtype)) return av::fourcc_bytes(format.media_subtype);
    return format.extensions.format_name.value_or("unknown");
}

JsonObject videoEntry(const av::Track& track) {
    // Only the first format description is described; callers pass only tracks with at least one,
    // as probeDocument does.
    const av::FormatDescription& format = track.format_descriptions.front();
    return {
        {"codec_type", "video"},
        {"codec_tag_string", codecTagString(format)},
        {"width", format.dimensions.width},
        {"height", format.dimensions.height},
        {"duration", doubleDescription(track.time_range.duration.seconds())},
        {"avg_frame_rate", av::rate_text(track.min_frame_duration)},
    };
}

JsonObject audioEntry(const av::Track& track) {
    const av::FormatDescription& format = track.format_descriptions.front();
    JsonObject entry{
        {"codec_type", "audio"},
        {"codec_tag_string", codecTagString(format)},
    };
    // Without an audio description the entry carries only type and tag.
    if (format.audio) {
        entry.emplace_back("sample_rate", format.audio->sample_rate);
        entry.emplace_back("channels", format.audio->channels_per_frame);
        entry.emplace_back("bits", format.audio->bits_per_channel);
    }
    return entry;
}

Outcome<JsonObject> probeDocument(const av::Asset& asset) {
    JsonArray streams;
    bool video = false;
    for (const av::Track& track : asset.tracks()) {
        // Skipped here because both entry builders read front(), which needs a non-empty list.
        if (track.format_descriptions.empty()) continue;
        if (track.media_type == av::MediaType::video) {
            streams.emplace_back(videoEntry(track));
            video = true;
        } else if (track.media_type == av::MediaType::audio) {
            streams.emplace_back(audioEntry(track));
        }
    }
    // Audio tracks alone do not set the flag, so an audio-only asset fails.
    if (!video) return fail("No readable video track");
    return JsonObject{{"streams", std::move(streams)}};
}

Done probe(const std::filesystem::path& source) {
    if (const auto refused = fqc::worker::refuse_irregular_source(source)) return fail(*refused);
    const auto asset = av::Asset::open(source);
    auto document = probeDocument(*asset);
    // On failure nothing is emitted; the error passes on unchanged.
    if (!document) return std::unexpected(document.error());
    emit(*document);
    return {};
}

}  // namespace host_worker
