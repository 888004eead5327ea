#include "platform/av/asset_reader_output.hpp"
#include "platform/av/cut_ends.hpp"
#include "platform/av/sample_checks.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

// Video decoding shared by track and composition outputs.
namespace av::detail {

Error decode_error(std::string reason) {
    return make_error(decode_failed, "Cannot decode the video: " + reason, reason);
}

Error read_error(int rc) { return make_error(unknown_error, "Cannot read the movie: " + detail::ffmpeg_error_text(rc)); }

Time frame_time(const AVFrame& f, const OutputState& s) { return s.asset_time(f.pts); }

int target_matrix(const std::optional<std::string>& text, int width, int height) {
    const int named = detail::matrix_code(text);
    return named != AVCOL_SPC_UNSPECIFIED ? named : detail::untagged_matrix(width, height);
}

std::shared_ptr<PixelBuffer> widened(PixelBuffer& half) {
    auto wide = PixelBuffer::create(half.width(), half.height(), pixel_format::rgba64_le);
    if (!wide || half.bytes_per_row() < std::size_t(half.width()) * 8 ||
        half.data_size() < half.bytes_per_row() * std::size_t(half.height())) {
        return nullptr;
    }
    for (int y = 0; y < half.height(); ++y) {
        const std::uint8_t* src = half.writable_data() + std::size_t(y) * half.bytes_per_row();
        std::uint8_t* dst = wide->writable_data() + std::size_t(y) * wide->bytes_per_row();
        for (int k = 0; k < half.width() * 4; ++k) {
            const std::uint16_t v = detail::half_to_unorm16(std::uint16_t(src[2 * k] | (src[2 * k + 1] << 8)));
            dst[2 * k] = std::uint8_t(v);
            dst[2 * k + 1] = std::uint8_t(v >> 8);
        }
    }
    return wide;
}

Result<std::shared_ptr<PixelBuffer>> TrackSizedFrames::convert(const AVFrame& f, Dimensions size, FourCC format,
                                                               const ColorHints& hints, int target_matrix) {
    if (size.width < 1 || size.height < 1 || (f.width == size.width && f.height == size.height)) {
        return converter_.convert(f, format, hints, target_matrix);
    }
    auto picture = fit_converter_.convert(f, pixel_format::rgba64_le, hints);
    if (!picture) return picture;
    auto fitted = PixelBuffer::create(size.width, size.height, pixel_format::rgba64_le);
    if (!fitted) return std::unexpected(decode_error("no buffer for the picture at the track's size"));
    const AffineTransform scale{double(size.width) / f.width, 0, 0, double(size.height) / f.height, 0, 0};
    if (auto ok = fit_context_.render(**picture, scale, *fitted); !ok) return std::unexpected(ok.error());
    if (format == pixel_format::rgba64_le) return fitted;
    const Frame view = frame_view(fitted);
    if (!view) return std::unexpected(decode_error("the picture at the track's size cannot be converted"));
    return fitted_converter_.convert(*view, format, {}, target_matrix);
}

namespace {

// FFmpeg 5.1's MPEG-4 part 2 decoder aborts the process on a damaged frame across frame
// threads; RealVideo's conceals as it does, and nothing here can encode it to check its threads.
bool decodes_on_one_thread(AVCodecID id) {
    return id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_RV30 || id == AV_CODEC_ID_RV40;
}

}  // namespace

bool set_up_video_decoder(AVCodecContext& context, const AVCodec& codec) {
    detail::share_decoding(context, codec);
    if (decodes_on_one_thread(codec.id)) context.thread_count = 1;
    // Damage is reported, never concealed: a concealed frame would reach the encoder as if
    // real. Concealment itself stays on: without it MPEG-1/2 and H.264 in several slices
    // count every intact picture as damaged, and H.264 leaves the lost part of a picture
    // unpainted and unreported.
    // H.264 decodes on frame threads, which drop a picture's error flags but not the
    // decoder's report of it, and it reports every damage that strict checks on one thread
    // find (so measured on 520 damaged copies of 13 kinds of H.264 stream). So it decodes on
    // as players do and its reports refuse the pictures from there on; strict checks would
    // stop it at an error together with the intact picture its thread was handing out.
    // Other decoders turn damage into errors, and a frame concealment touched carries
    // decode_error_flags; both are refused below.
    if (codec.id == AV_CODEC_ID_H264) return true;
    context.err_recognition |= AV_EF_EXPLODE;
    return false;
}

Result<CodecContext> open_decoder(const AVStream& st, const char* what,
                                  const std::function<void(AVCodecContext&, const AVCodec&)>& tune) {
    const std::string failure = std::string("Cannot decode the ") + what + ": ";
    const AVCodec* codec = avcodec_find_decoder(st.codecpar->codec_id);
    if (!codec) return std::unexpected(make_error(decoder_not_found, failure + "no decoder for its format"));
    CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), st.codecpar) < 0) {
        return std::unexpected(make_error(decoder_not_found, failure + "the decoder could not be set up"));
    }
    decoder->pkt_timebase = st.time_base;
    if (tune) tune(*decoder, *codec);
    const int rc = avcodec_open2(decoder.get(), codec, nullptr);
    if (rc < 0) return std::unexpected(make_error(decoder_not_found, failure + detail::ffmpeg_error_text(rc)));
    return decoder;
}

Result<void> VideoFrames::open(OutputState& s, const Track& track) {
    AVStream* st = s.input->streams[s.stream_index];
    frame.reset(av_frame_alloc());
    if (!frame) return std::unexpected(make_error(unknown_error, "Cannot read the movie: out of memory"));
    const FourCC code = track.format_descriptions.empty() ? 0 : track.format_descriptions[0].media_subtype;
    if (is_professional_video_code(code)) {
        auto made = detail::make_extension_decoder(track.format_descriptions[0]);
        if (!made) return std::unexpected(made.error());
        extension = std::move(*made);
        return {};
    }
    auto opened = open_decoder(*st, "video", [this](AVCodecContext& context, const AVCodec& codec) {
        reports = std::make_unique<DecoderReports>(context);
        reports_are_damage = set_up_video_decoder(context, codec);
    });
    if (!opened) return std::unexpected(opened.error());
    decoder = std::move(*opened);
    counter_flags = detail::is_transport_stream(*s.input);
    // Where a frame's own header says nothing, the track's reading of its colour says how to read it.
    const FormatExtensions* ext =
        track.format_descriptions.empty() ? nullptr : &track.format_descriptions[0].extensions;
    hints.matrix = ext ? detail::matrix_code(ext->ycbcr_matrix) : AVCOL_SPC_UNSPECIFIED;
    hints.range = ext && ext->full_range_video ? (*ext->full_range_video ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG)
                                               : AVCOL_RANGE_UNSPECIFIED;
    return {};
}

void VideoFrames::release() {
    decoder.reset();
    reports.reset();
    extension.reset();
    frame.reset();
    ahead.clear();
    frame_ahead.reset();
    has_frame_ahead = false;
}

const AVFrame* VideoFrames::next(OutputState& s) {
    if (extension) return next_from_extension(s);
    if (has_frame_ahead) {
        std::swap(frame, frame_ahead);
        has_frame_ahead = false;
    } else if (!decoded(s)) {
        return nullptr;
    }
    const auto own_time = [](const AVFrame& f) { return f.pts != AV_NOPTS_VALUE ? f.pts : f.best_effort_timestamp; };
    std::int64_t following = AV_NOPTS_VALUE;
    if (s.stamps.out_of_line(frame->pts, frame->best_effort_timestamp)) {
        if (!frame_ahead) frame_ahead.reset(av_frame_alloc());
        if (!frame_ahead) {
            s.fail(make_error(unknown_error, "Cannot read the movie: out of memory"));
            return nullptr;
        }
        av_frame_unref(frame_ahead.get());
        av_frame_move_ref(frame_ahead.get(), frame.get());
        has_frame_ahead = decoded(s) != nullptr;
        if (!has_frame_ahead && s.status != ReaderStatus::reading) return nullptr;
        if (has_frame_ahead) following = own_time(*frame);
        std::swap(frame, frame_ahead);
    }
    frame->pts = s.stamps.next(frame->pts, frame->best_effort_timestamp, frame->pkt_duration, following);
    return frame.get();
}

const AVFrame* VideoFrames::decoded(OutputState& s) {
    // A stream ended at a cut may still have pictures in the decoder.
    if (ended) return nullptr;
    av_frame_unref(frame.get());
    for (;;) {
        int rc = avcodec_receive_frame(decoder.get(), frame.get());
        if (rc == 0) {
            const Verdict verdict = judge(s);
            if (verdict == Verdict::deliver) {
                undelay(s);
                return frame.get();
            }
            ended = verdict == Verdict::end;
            return nullptr;
        }
        if (rc == AVERROR_EOF) {
            if (damage() == Damage::inside) {
                s.fail(decode_error("the decoder reported a damaged frame"));
                return nullptr;
            }
            ended = true;
            return nullptr;
        }
        if (rc != AVERROR(EAGAIN)) {
            if (!error_explained(s, rc)) return nullptr;
            // FFmpeg ends a drain at its first error.
            if (draining) {
                ended = true;
                return nullptr;
            }
            continue;
        }
        if (draining) {
            s.fail(decode_error("the decoder stopped before its end"));
            return nullptr;
        }
        rc = take_packet(s);
        if (rc == AVERROR_EOF) {
            draining = true;
            rc = avcodec_send_packet(decoder.get(), nullptr);
        } else if (rc < 0) {
            s.fail(read_error(rc));
            return nullptr;
        } else if ((s.packet->flags & AV_PKT_FLAG_CORRUPT) != 0 && (at_file_end || !(counter_flags || in_cut_tail(s)))) {
            // A demuxer flags a sample the file holds less of than its index or its header says.
            // A transport stream's also flags the last sample before a jump of its packet counter,
            // as where two recordings were joined, whether anything was lost there or not: such a
            // sample goes to the decoder, which tells.
            av_packet_unref(s.packet.get());
            if (!cut_explains(s, decode_error("the movie holds a damaged video sample"))) return nullptr;
            continue;
        } else if (holds_more_units_than_a_picture(*s.input->streams[s.stream_index]->codecpar, *s.packet)) {
            av_packet_unref(s.packet.get());
            s.fail(decode_error("a sample holds more NAL units than a picture of its size can"));
            return nullptr;
        } else {
            rc = avcodec_send_packet(decoder.get(), s.packet.get());
            av_packet_unref(s.packet.get());
        }
        if (rc < 0 && rc != AVERROR_EOF && !error_explained(s, rc)) return nullptr;
    }
}

bool VideoFrames::read_ahead(OutputState& s, std::size_t count) {
    while (ahead_end == 0 && ahead.size() < count) {
        Packet packet(av_packet_alloc());
        if (!packet) {
            ahead_end = AVERROR(ENOMEM);
            break;
        }
        // The state's packet may hold the one being decoded.
        std::swap(s.packet, packet);
        const int rc = s.read_packet();
        std::swap(s.packet, packet);
        if (rc < 0) {
            ahead_end = rc;
            break;
        }
        ahead.push_back(std::move(packet));
    }
    return ahead.size() >= count;
}

int VideoFrames::take_packet(OutputState& s) {
    if (!read_ahead(s, 1)) return ahead_end;
    av_packet_move_ref(s.packet.get(), ahead.front().get());
    ahead.pop_front();
    read_ahead(s, 1);
    recent_pts.push(s.packet->pts);
    if (serial == 0) first_decode_time = s.packet->dts != AV_NOPTS_VALUE ? s.packet->dts : s.packet->pts;
    file_read = s.input->pb != nullptr && avio_feof(s.input->pb);
    // Nothing more of the stream, and the demuxer read the file to its end: a file cut off
    // there ends with this packet (a whole file can too: then no damage shows, and no gap).
    if (ahead.empty() && ahead_end == AVERROR_EOF && file_read) {
        at_file_end = true;
        last_serial = serial;
        last_pts = s.packet->pts;
        gap_pts = first_after_gap(s);
    }
    decoder->reordered_opaque = serial++;
    return 0;
}

// Where the file's end cut away packets of pictures shown before some of those it kept, the
// first picture after the hole they leave, as its time: the pictures from there on would follow it.
std::int64_t VideoFrames::first_after_gap(const OutputState& s) const {
    const AVStream& st = *s.input->streams[s.stream_index];
    return recent_pts.hole(std::max({decoder->has_b_frames, st.codecpar->video_delay, 0}), frame_step(st)).first_after;
}

// Where the file's end cut short a unit that several samples came from (a pack of a program
// stream), the demuxer flags the whole samples before the cut one too: such a flagged sample
// among the stream's last few goes to the decoder, whose reports judge it.
bool VideoFrames::in_cut_tail(OutputState& s) {
    constexpr std::size_t tail = 16;
    return !read_ahead(s, tail) && ahead_end == AVERROR_EOF && file_read;
}

VideoFrames::Damage VideoFrames::damage() const {
    const bool reported = reports_are_damage && reports->any();
    if (!reported && !seen_damage) return Damage::none;
    return at_file_end && reports->earliest_packet() >= last_serial ? Damage::cut : Damage::inside;
}

// An H.264 decoder meets a stream that started mid-way with errors (parameter sets it has not
// seen, pictures it cannot start from) until its first picture, which the pictures it shows do
// not depend on.
bool VideoFrames::error_explained(OutputState& s, int rc) {
    return (reports_are_damage && !started) || cut_explains(s, decode_error(detail::ffmpeg_error_text(rc)));
}

// A decoder that names no packet for an error may, across frame threads, have met it in any
// packet still in flight when the last one went in; the stream ends at it either way, and the
// picture of the packet it was met in is not handed out.
bool VideoFrames::cut_explains(OutputState& s, Error error) {
    seen_damage = true;
    if (damage() == Damage::cut) return true;
    s.fail(std::move(error));
    return false;
}

VideoFrames::Verdict VideoFrames::judge(OutputState& s) {
    if (reports_are_damage) {
        // The stream starts at the first picture the decoder shows; a picture decoded before it
        // but shown later is no picture the stream starts without.
        const std::int64_t packet = frame->reordered_opaque;
        if (!started) {
            reports->start_at(packet);
            started = true;
            start_packet = packet;
        } else if (packet < start_packet && reports->reported_before_start_from(packet)) {
            s.fail(decode_error("the decoder reported a damaged frame"));
            return Verdict::failed;
        }
    }
    const bool last_picture = at_file_end && frame->reordered_opaque == last_serial;
    const bool flagged = frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    if (flagged && !last_picture) {
        s.fail(decode_error("the decoder reported a damaged frame"));
        return Verdict::failed;
    }
    if (flagged) seen_damage = true;
    const bool timed = frame->pts != AV_NOPTS_VALUE;
    switch (damage()) {
        case Damage::inside:
            s.fail(decode_error("the decoder reported a damaged frame"));
            return Verdict::failed;
        case Damage::cut:
            // The cut picture, and those shown after it, which would follow a gap.
            if (last_picture || (timed && last_pts != AV_NOPTS_VALUE && frame->pts >= last_pts)) return Verdict::end;
            break;
        case Damage::none:
            break;
    }
    if (timed && gap_pts != AV_NOPTS_VALUE && frame->pts >= gap_pts) return Verdict::end;
    return Verdict::deliver;
}

// A container that counts frames (AVI, a raw stream) times its samples in decode order and its
// pictures not at all, so FFmpeg times a picture by the sample that went in as it came out, or
// a B-picture by its own sample: as many frames late as the decoder holds pictures back to
// reorder them (two for x264's B-frames, one for MPEG-4 part 2 and MPEG-1/2). Every picture moves
// back by as much, though never before the place after the picture before it (nor the first
// before the first sample), where FFmpeg had a picture's time right (the first, for MPEG-1);
// those that come out as the decoder is drained carry no time and follow on.
void VideoFrames::undelay(const OutputState& s) {
    const AVStream& st = *s.input->streams[s.stream_index];
    const std::int64_t step = detail::frame_step(st);
    if (delay == AV_NOPTS_VALUE) {
        const std::int64_t held = std::max({decoder->has_b_frames, st.codecpar->video_delay, 0});
        if (!detail::counts_frames(*s.input) || __builtin_mul_overflow(held, step, &delay)) delay = 0;
        next_place = first_decode_time;
    }
    const std::int64_t t = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
    if (delay == 0 || t == AV_NOPTS_VALUE) return;
    std::int64_t placed = 0;
    if (__builtin_sub_overflow(t, delay, &placed)) return;
    if (next_place != AV_NOPTS_VALUE) placed = std::max(placed, next_place);
    for (std::int64_t* own : {&frame->pts, &frame->best_effort_timestamp}) {
        if (*own != AV_NOPTS_VALUE) *own = placed;
    }
    if (__builtin_add_overflow(placed, step, &next_place)) next_place = AV_NOPTS_VALUE;
}

// Extension decoders take samples in decode order and have no reordering: the codes they
// serve are intra-only.
const AVFrame* VideoFrames::next_from_extension(OutputState& s) {
    av_frame_unref(frame.get());
    const int rc = s.read_packet();
    if (rc == AVERROR_EOF) {
        ended = true;
        return nullptr;
    }
    if (rc < 0) {
        s.fail(read_error(rc));
        return nullptr;
    }
    auto decoded = extension->decode(s.packet->data, std::size_t(s.packet->size));
    const std::int64_t pts = s.stamps.next(s.packet->pts, s.packet->dts, s.packet->duration);
    av_packet_unref(s.packet.get());
    if (!decoded) {
        s.fail(decoded.error());
        return nullptr;
    }
    std::shared_ptr<PixelBuffer> image = std::move(*decoded);
    if (image && image->pixel_format() == pixel_format::rgba_half) image = widened(*image);
    detail::Frame view = image ? detail::frame_view(image) : nullptr;
    if (!view || av_frame_ref(frame.get(), view.get()) < 0) {
        s.fail(decode_error("the extension's picture cannot be read"));
        return nullptr;
    }
    frame->pts = pts;
    return frame.get();
}

}  // namespace av::detail
