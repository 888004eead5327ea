#include "platform/av/asset.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/av/cut_ends.hpp"
#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/quicktime_atoms.hpp"
#include "platform/av/sample_checks.hpp"

extern "C" {
#include <libavutil/display.h>
}

namespace av {

std::string fourcc_bytes(FourCC code) {
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i) text[i] = char((code >> (24 - 8 * i)) & 0xffu);
    return text;
}

double shown_pixel_aspect(const FormatExtensions& extensions) {
    if (!extensions.pixel_aspect_ratio) return 1;
    const double ratio = extensions.pixel_aspect_ratio->horizontal_spacing / extensions.pixel_aspect_ratio->vertical_spacing;
    return ratio >= 0.25 && ratio <= 4 ? ratio : 1;
}

bool is_printable_fourcc(FourCC code) {
    for (int shift = 0; shift < 32; shift += 8) {
        const FourCC c = (code >> shift) & 0xffu;
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

bool is_professional_video_code(FourCC code) {
    switch (code) {
        case fourcc("Hap1"):
        case fourcc("Hap5"):
        case fourcc("HapY"):
        case fourcc("HapM"):
        case fourcc("HapA"):
        case fourcc("Hap7"):
        case fourcc("DXD3"):
        case fourcc("DXDI"):
        case fourcc("nclc"):
        case fourcc("FQ08"):
        case fourcc("FQ06"):
        case fourcc("FQH4"): return true;
        default: return false;
    }
}

std::vector<const Track*> Asset::tracks(MediaType type) const {
    std::vector<const Track*> out;
    for (const Track& t : tracks_) {
        if (t.media_type == type) out.push_back(&t);
    }
    return out;
}

namespace {

MediaType media_type_of(AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_VIDEO: return MediaType::video;
        case AVMEDIA_TYPE_AUDIO: return MediaType::audio;
        default: return MediaType::other;
    }
}

// Cover art and similar single pictures are not movie tracks.
bool is_attached_picture(const AVStream& st) { return (st.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

// Audio streams whose format FFmpeg's probe did not find and of which the whole file holds no
// sample: nothing to play, so no tracks (a transport stream's table names such streams, and a
// recording cut off early leaves them). Files are read for them up to 16 MiB, as far as track
// ends are; in a larger one such a stream stays a track.
std::set<int> soundless_streams(const AVFormatContext& fmt) {
    std::set<int> unknown;
    for (unsigned i = 0; i < fmt.nb_streams; ++i) {
        const AVCodecParameters& par = *fmt.streams[i]->codecpar;
        if (par.codec_type == AVMEDIA_TYPE_AUDIO && detail::audio_format_unknown(par)) unknown.insert(int(i));
    }
    if (unknown.empty() || !fmt.pb || !fmt.url) return {};
    const std::int64_t size = avio_size(fmt.pb);
    if (size <= 0 || size > (16 << 20)) return {};
    auto input = detail::open_input(fmt.url);
    detail::Packet packet(av_packet_alloc());
    if (!input || !packet) return {};
    int rc = 0;
    while (!unknown.empty() && (rc = av_read_frame(input->get(), packet.get())) >= 0) {
        unknown.erase(packet->stream_index);
        av_packet_unref(packet.get());
    }
    return rc == AVERROR_EOF ? unknown : std::set<int>{};
}

Time min_frame_duration(const AVStream& st) {
    if (st.time_base.num <= 0 || st.time_base.den <= 0) return Time::invalid();
    int count = avformat_index_get_entries_count(&st);
    std::vector<std::int64_t> times;
    times.reserve(count > 0 ? std::size_t(count) : 0);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(&st), i);
        if (e && e->timestamp != AV_NOPTS_VALUE) times.push_back(e->timestamp);
    }
    std::sort(times.begin(), times.end());
    // Matroska cues and the FLV and NUT indexes list key frames only; unless the index holds
    // every sample, as a QuickTime sample table does, a step the rate FFmpeg measured on the
    // packets splits in smaller pieces is a key-frame interval, not a frame.
    const bool every_sample = st.nb_frames > 0 && std::int64_t(times.size()) >= st.nb_frames;
    // Such an index may also list what comes before the first picture (FLV lists the decoder's
    // configuration at its clock's 0, as far before the picture as the video starts after the
    // sound): no step from there is a frame.
    if (!every_sample && st.start_time != AV_NOPTS_VALUE) {
        std::erase_if(times, [&](std::int64_t t) { return t < st.start_time; });
    }
    std::int64_t best = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        std::int64_t step = 0;
        if (__builtin_sub_overflow(times[i], times[i - 1], &step)) continue;
        if (step > 0 && (best == 0 || step < best)) best = step;
    }
    if (!every_sample) {
        for (const AVRational r : {st.r_frame_rate, st.avg_frame_rate}) {
            if (r.num <= 0 || r.den <= 0) continue;
            if (best == 0 || double(best) * st.time_base.num / st.time_base.den > 1.5 * r.den / r.num) {
                return Time::make(r.den, r.num);
            }
            break;
        }
    }
    // AVI counts in frames (1001/30000 s), not in ticks of 1/N s.
    std::int64_t step = 0;
    if (best == 0 || __builtin_mul_overflow(best, std::int64_t(st.time_base.num), &step)) return Time::invalid();
    return Time::make(step, st.time_base.den);
}

// FFmpeg guesses a stream's rate from the steps between the first packets' times, a step that a
// moved clock made (a splice, a wrap) too, and may settle on a rate the pictures do not keep: one
// whose frames fall off the times the file's last samples kept (by more than a tick), or a small
// fraction of every step they make. Where the container's average rate keeps those times, it holds.
Time kept_frame_duration(const AVStream& st, Time duration, const std::vector<std::int64_t>& kept_offsets) {
    const AVRational guess = st.r_frame_rate, average = st.avg_frame_rate;
    if (kept_offsets.empty() || guess.num <= 0 || guess.den <= 0 || average.num <= 0 || average.den <= 0 ||
        duration.value != guess.den || duration.timescale != guess.num || st.time_base.num <= 0 || st.time_base.den <= 0) {
        return duration;
    }
    std::int64_t previous = 0, shortest = 0;
    for (const std::int64_t offset : kept_offsets) {
        const std::int64_t step = offset > previous ? offset - previous : offset;
        if (step > 0 && (shortest == 0 || step < shortest)) shortest = step;
        previous = offset;
    }
    const auto keeps = [&](AVRational rate) {
        const double frame = av_q2d(av_inv_q(rate)) / av_q2d(st.time_base);
        return double(shortest) <= 4 * frame + 1 &&
               std::all_of(kept_offsets.begin(), kept_offsets.end(), [frame](std::int64_t offset) {
                   return std::fabs(double(offset) - std::round(double(offset) / frame) * frame) <= 1;
               });
    };
    return keeps(guess) || !keeps(average) ? duration : Time::make(average.den, average.num);
}

// Where the container counts frames, its rate is the clock of every sample: a rate outside what
// any movie of the system is stored at (0.01 to 1000 frames a second) is none, such as an AVI
// header's 4294967295 frames a second, which FFmpeg cannot take and replaces by its own 90 kHz.
bool usable_frame_rate(const Track& track) {
    const double step = track.min_frame_duration.is_numeric() && track.min_frame_duration.value > 0
                            ? track.min_frame_duration.seconds()
                            : 1.0 / double(track.nominal_frame_rate);
    return step >= 0.001 && step <= 100;
}

float nominal_rate(const AVStream& st) {
    for (AVRational r : {st.avg_frame_rate, st.r_frame_rate}) {
        if (r.num > 0 && r.den > 0) return float(double(r.num) / double(r.den));
    }
    return 0;
}

AffineTransform display_transform(const AVStream& st) {
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(&st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    AffineTransform t;
    if (data == nullptr || size < 9 * sizeof(std::int32_t)) return t;
    std::int32_t m[9];
    std::memcpy(m, data, sizeof m);
    // 16.16 fixed point; the third column (2.30) is always (0, 0, 1) for QuickTime files.
    auto fixed = [](std::int32_t v) { return double(v) / 65536.0; };
    t.a = fixed(m[0]);
    t.b = fixed(m[1]);
    t.c = fixed(m[3]);
    t.d = fixed(m[4]);
    t.tx = fixed(m[6]);
    t.ty = fixed(m[7]);
    return t;
}

// `first`: where the stream starts, in its time base (its first picture, for video that starts
// mid-way).
TimeRange time_range(const AVStream& st, const AVFormatContext& fmt, Time origin, std::int64_t first) {
    TimeRange range;
    range.start = first != AV_NOPTS_VALUE ? detail::asset_time(first, st.time_base, detail::origin_in(origin, st.time_base))
                                          : detail::stream_time(0, st.time_base);
    // The stream's own duration, else the container's, in its time base.
    std::int64_t length = 0;
    AVRational length_base = st.time_base;
    if (st.duration != AV_NOPTS_VALUE && st.duration > 0) {
        length = st.duration;
    } else if (fmt.duration != AV_NOPTS_VALUE && fmt.duration > 0) {
        length = fmt.duration;
        length_base = AV_TIME_BASE_Q;
    } else {
        return range;
    }
    // A header that names where the clock ends gives a track that starts later (a cut that kept
    // its times) only what remains of it; a header value short of the start can only be a length.
    std::int64_t rest = 0;
    if (detail::header_names_clock_end(fmt) && first != AV_NOPTS_VALUE &&
        !__builtin_sub_overflow(length, av_rescale_q(first, st.time_base, length_base), &rest) && rest > 0) {
        length = rest;
    }
    range.duration = detail::stream_time(length, length_base);
    return range;
}

// The matrix a decoder gives its pictures before it has read any of them. FFmpeg's decoders of
// JPEG, DNxHD and SpeedHQ name one by the codec (and its variant's code) whatever the file says:
// the pictures are read by it, but it is the codec's convention, not a tag. The stream's own
// configuration stays out, since HEVC's decoder takes the VUI from it.
int decoder_default_matrix(const AVCodecParameters& par) {
    const AVCodec* codec = avcodec_find_decoder(par.codec_id);
    if (!codec) return AVCOL_SPC_UNSPECIFIED;
    detail::CodecContext context(avcodec_alloc_context3(codec));
    if (!context) return AVCOL_SPC_UNSPECIFIED;
    context->codec_tag = par.codec_tag;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return AVCOL_SPC_UNSPECIFIED;
    return detail::colour_code(context->colorspace);
}

FormatExtensions extensions_of(const AVStream& st) {
    const AVCodecParameters& par = *st.codecpar;
    FormatExtensions ext;
    AVRational sar = st.sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = par.sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) ext.pixel_aspect_ratio = PixelAspectRatio{double(sar.num), double(sar.den)};
    switch (par.field_order) {
        case AV_FIELD_PROGRESSIVE: ext.field_count = 1; break;
        case AV_FIELD_TT:
        case AV_FIELD_BB:
        case AV_FIELD_TB:
        case AV_FIELD_BT: ext.field_count = 2; break;
        default: break;
    }
    // FFmpeg's probe decodes the first frames, so the stream's parameters hold what their
    // headers or VUI name, else what the container's colr atom says.
    ext.color_primaries = detail::primaries_text(detail::colour_code(par.color_primaries));
    ext.transfer_function = detail::transfer_text(detail::colour_code(par.color_trc));
    ext.gamma_level = detail::gamma_level(detail::colour_code(par.color_trc));
    const int matrix = detail::colour_code(par.color_space);
    if (matrix != AVCOL_SPC_UNSPECIFIED && matrix != decoder_default_matrix(par)) {
        ext.ycbcr_matrix = detail::matrix_text(matrix);
    }
    const int range = detail::colour_code(par.color_range);
    if (range == AVCOL_RANGE_JPEG) ext.full_range_video = true;
    if (range == AVCOL_RANGE_MPEG) ext.full_range_video = false;
    return ext;
}

// Samples in each of a sound stream's packets, as the platform's stream description counts them:
// the codec's fixed packet where it has one, also where the demuxer left it out (Matroska's AAC),
// and 0 where packets vary.
std::uint32_t frames_per_packet(const AVCodecParameters& par) {
    if (par.frame_size > 0) return std::uint32_t(par.frame_size);
    switch (par.codec_id) {
        case AV_CODEC_ID_AAC: return 1024;
        case AV_CODEC_ID_MP1: return 384;
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3: return 1152;
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3: return 1536;
        case AV_CODEC_ID_DTS: return 512;
        default: return 0;
    }
}

Track describe(const AVStream& st, const AVFormatContext& fmt, Time origin, std::int64_t first) {
    const AVCodecParameters& par = *st.codecpar;
    Track track;
    track.track_id = st.id;
    track.stream_index = st.index;
    track.media_type = media_type_of(par.codec_type);
    track.time_range = time_range(st, fmt, origin, first);

    FormatDescription desc;
    desc.media_type = track.media_type;
    desc.media_subtype = detail::stream_subtype(st, detail::is_quicktime(fmt));
    if (track.media_type == MediaType::video) {
        desc.dimensions = Dimensions{par.width, par.height};
        desc.extensions = extensions_of(st);
        track.min_frame_duration = min_frame_duration(st);
        track.nominal_frame_rate = nominal_rate(st);
        if (detail::counts_frames(fmt) && !usable_frame_rate(track)) {
            track.min_frame_duration = Time::invalid();
            track.nominal_frame_rate = 0;
        }
        track.preferred_transform = display_transform(st);
    } else if (track.media_type == MediaType::audio) {
        AudioStreamDescription asd;
        asd.sample_rate = par.sample_rate;
        asd.format_id = desc.media_subtype;
        asd.channels_per_frame = std::uint32_t(std::max(par.ch_layout.nb_channels, 0));
        asd.bits_per_channel = std::uint32_t(std::max(par.bits_per_coded_sample, 0));
        asd.frames_per_packet = frames_per_packet(par);
        desc.audio = asd;
    }
    if (par.codec_id != AV_CODEC_ID_NONE) desc.extensions.format_name = avcodec_get_name(par.codec_id);
    desc.codec_config = std::make_shared<const CodecConfig>(par, st.time_base);
    if (par.codec_id != AV_CODEC_ID_NONE || desc.media_subtype != 0) {
        track.format_descriptions.push_back(std::move(desc));
    }
    return track;
}

}  // namespace

std::shared_ptr<const Asset> Asset::open(const std::filesystem::path& path) {
    auto asset = std::make_shared<Asset>();
    asset->path_ = path;
    auto input = detail::open_input(path.string());
    if (!input) {
        asset->load_error_ = input.error();
        return asset;
    }
    AVFormatContext& fmt = **input;
    if (fmt.duration != AV_NOPTS_VALUE && fmt.duration > 0) asset->duration_ = Time::make(fmt.duration, AV_TIME_BASE);
    // A video stream that starts mid-way starts with its first picture.
    const AVStream* video = detail::first_video_stream(fmt);
    const detail::FirstPicture shown = video ? detail::first_picture_shown(fmt, video->index) : detail::FirstPicture{};
    const std::int64_t first_picture = shown.time;
    asset->clock_origin_ = detail::clock_origin(fmt, first_picture);
    const std::set<int> soundless = soundless_streams(fmt);
    for (unsigned i = 0; i < fmt.nb_streams; ++i) {
        const AVStream& st = *fmt.streams[i];
        if (is_attached_picture(st) || soundless.contains(int(i))) continue;
        const bool late = &st == video && first_picture != AV_NOPTS_VALUE;
        asset->tracks_.push_back(describe(st, fmt, asset->clock_origin_, late ? first_picture : st.start_time));
    }
    // A track's id tells it from the asset's others, and 0 names no track. Containers without ids
    // of their own (Matroska, AVI, FLV) give every stream 0: their tracks count from 1 in order.
    std::set<std::int32_t> ids;
    for (const Track& track : asset->tracks_) {
        if (track.track_id > 0) ids.insert(track.track_id);
    }
    if (ids.size() != asset->tracks_.size()) {
        for (Track& track : asset->tracks_) track.track_id = track.stream_index + 1;
    }
    // Each track ends where its last sample ends as the readers stamp it, so a composition over
    // the asset's duration keeps the last frame, also where FFmpeg's estimate ends early. A track
    // whose end could not be read keeps the estimate, and the asset is no longer precise.
    const auto ends = detail::last_sample_ends(fmt, asset->clock_origin_);
    asset->precise_ = true;
    for (Track& track : asset->tracks_) {
        if (!ends) break;
        const auto found = ends->find(track.stream_index);
        const AVStream& st = *fmt.streams[track.stream_index];
        const AVRational tb = st.time_base;
        // A stream without times starts with its first picture, which the samples before it do not fill.
        std::int64_t last = found == ends->end() ? AV_NOPTS_VALUE : found->second.end;
        if (&st == video && shown.lead > 0 && last != AV_NOPTS_VALUE && __builtin_sub_overflow(last, shown.lead, &last)) {
            last = AV_NOPTS_VALUE;
        }
        const Time end = last == AV_NOPTS_VALUE ? Time::invalid() : detail::asset_time(last, tb, detail::origin_in(asset->clock_origin_, tb));
        if (found != ends->end() && track.media_type == MediaType::video) {
            track.min_frame_duration = kept_frame_duration(*fmt.streams[track.stream_index], track.min_frame_duration,
                                                           found->second.kept_offsets);
        }
        const Time start = track.time_range.start;
        std::int64_t length = 0;
        if (end.is_numeric() && start.is_numeric() && end.timescale == start.timescale &&
            !__builtin_sub_overflow(end.value, start.value, &length) && length > 0) {
            track.time_range.duration = Time::make(length, end.timescale);
        } else if (track.media_type != MediaType::other) {
            asset->precise_ = false;
        }
    }
    // A QuickTime movie cut off by its file's end: each track ends where its last sample the file
    // holds ends, as its reader ends it, and the tables' length of what is missing no longer counts.
    std::map<int, std::int64_t> cut_ends;
    if (detail::is_quicktime(fmt)) cut_ends = detail::quicktime_cut_ends(fmt);
    for (Track& track : asset->tracks_) {
        const auto found = cut_ends.find(track.stream_index);
        if (found == cut_ends.end()) continue;
        const AVRational tb = fmt.streams[track.stream_index]->time_base;
        const Time end = detail::asset_time(found->second, tb, 0), start = track.time_range.start;
        std::int64_t length = 0;
        if (end.is_numeric() && start.is_numeric() && end.timescale == start.timescale &&
            !__builtin_sub_overflow(end.value, start.value, &length)) {
            track.time_range.duration = Time::make(std::max<std::int64_t>(length, 0), end.timescale);
        }
    }
    // The asset lasts as long as its longest track, exactly; the movie header's duration is
    // rounded to its own coarse timescale and would add a frame to a composition.
    double longest = -1;
    for (const Track& track : asset->tracks_) {
        const Time start = track.time_range.start, length = track.time_range.duration;
        if (!start.is_numeric() || !length.is_numeric()) continue;
        // A length from the container's header is counted in FFmpeg's microseconds.
        const std::int32_t scale = std::max(start.timescale, length.timescale);
        const auto counted = [scale](Time t) {
            return av_rescale_q_rnd(t.value, AVRational{1, t.timescale}, AVRational{1, scale},
                                    AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        };
        std::int64_t sum = 0;
        if (__builtin_add_overflow(counted(start), counted(length), &sum)) continue;
        const Time end = Time::make(sum, scale);
        if (end.seconds() > longest) {
            longest = end.seconds();
            asset->duration_ = end;
        }
    }
    if (!asset->duration_.is_numeric()) asset->precise_ = false;
    std::optional<std::map<std::int32_t, detail::TrackAtoms>> atoms;
    for (Track& track : asset->tracks_) {
        if (track.media_type != MediaType::video || track.format_descriptions.empty()) continue;
        if (!atoms) atoms = detail::track_atoms(path);
        const auto found = atoms->find(track.track_id);
        if (found == atoms->end()) continue;
        // Without an edit list the media's time 0 is the movie's time 0, even when the first
        // sample is presented later (B-frame delay); FFmpeg reports the first sample's time.
        if (!found->second.has_edit_list && track.time_range.start.is_numeric()) {
            // A track cut off keeps where its last sample ends.
            const Time start = track.time_range.start, length = track.time_range.duration;
            std::int64_t end = 0;
            if (cut_ends.contains(track.stream_index) && length.is_numeric() && length.timescale == start.timescale &&
                !__builtin_add_overflow(start.value, length.value, &end)) {
                track.time_range.duration = Time::make(end, length.timescale);
            }
            track.time_range.start = Time::make(0, start.timescale);
        }
        FormatDescription& desc = track.format_descriptions.front();
        desc.extensions.sample_description_atoms = found->second.sample_description;
        // One reading of the source's colour, which the readers decode by and every writer tags
        // by: what the stream itself names (its frame headers or VUI), then the colr atom, each
        // value on its own; "unspecified" and codes no table holds name nothing. Extension-decoded
        // codes have only the atom: FFmpeg's own decoders fill in defaults (sRGB for NotchLC).
        FormatExtensions& ext = desc.extensions;
        if (is_professional_video_code(desc.media_subtype)) {
            ext.color_primaries.reset();
            ext.transfer_function.reset();
            ext.gamma_level.reset();
            ext.ycbcr_matrix.reset();
            ext.full_range_video.reset();
        }
        if (const auto& colour = found->second.colour) {
            if (!ext.color_primaries) ext.color_primaries = detail::primaries_text(colour->primaries);
            if (!ext.transfer_function) {
                ext.transfer_function = detail::transfer_text(colour->transfer);
                ext.gamma_level = detail::gamma_level(colour->transfer);
            }
            if (!ext.ycbcr_matrix) ext.ycbcr_matrix = detail::matrix_text(colour->matrix);
            if (!ext.full_range_video) ext.full_range_video = colour->full_range;
        }
    }
    // Only a QuickTime movie's demuxer stays where its probe left it, unless it was cut off: the
    // others' ends were read.
    if (detail::is_quicktime(fmt) && cut_ends.empty()) {
        asset->probed_ = {input->release(), [](AVFormatContext* ctx) { avformat_close_input(&ctx); }};
    }
    return asset;
}

std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> Asset::take_probed_input() const {
    const std::lock_guard lock(probed_mutex_);
    return std::move(probed_);
}

}  // namespace av
