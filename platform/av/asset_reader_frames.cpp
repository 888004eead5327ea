#include "platform/av/asset_reader_output.hpp"
#include "platform/av/sample_checks.hpp"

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

namespace {

// The decoders with threads of their own that conceal through FFmpeg's error resilience.
bool conceals_damage(AVCodecID id) {
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_RV30 || id == AV_CODEC_ID_RV40;
}

}  // namespace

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
    auto opened = open_decoder(*st, "video", [](AVCodecContext& context, const AVCodec& codec) {
        detail::share_decoding(context, codec);
        // Damage is reported, never concealed: a concealed frame would reach the encoder as if
        // real. Concealment itself stays on: without it MPEG-1/2 and H.264 in several slices
        // count every intact picture as damaged, and H.264 leaves the lost part of a picture
        // unpainted and unreported. A frame concealment touched carries decode_error_flags and
        // is refused below.
        context.err_recognition |= AV_EF_EXPLODE;
        // Decoders that conceal run on one thread: across frame threads FFmpeg 5.1 hands a
        // picture out before its concealment is flagged (and its MPEG-4 decoder aborts the
        // process on a damaged frame), and H.264 turns concealment off under slice threads.
        if (conceals_damage(codec.id)) context.thread_count = 1;
    });
    if (!opened) return std::unexpected(opened.error());
    decoder = std::move(*opened);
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
    extension.reset();
    frame.reset();
    ahead.reset();
    has_ahead = false;
}

const AVFrame* VideoFrames::next(OutputState& s) {
    if (extension) return next_from_extension(s);
    if (has_ahead) {
        std::swap(frame, ahead);
        has_ahead = false;
    } else if (!decoded(s)) {
        return nullptr;
    }
    const auto own_time = [](const AVFrame& f) { return f.pts != AV_NOPTS_VALUE ? f.pts : f.best_effort_timestamp; };
    std::int64_t following = AV_NOPTS_VALUE;
    if (s.stamps.out_of_line(frame->pts, frame->best_effort_timestamp)) {
        if (!ahead) ahead.reset(av_frame_alloc());
        if (!ahead) {
            s.fail(make_error(unknown_error, "Cannot read the movie: out of memory"));
            return nullptr;
        }
        av_frame_unref(ahead.get());
        av_frame_move_ref(ahead.get(), frame.get());
        has_ahead = decoded(s) != nullptr;
        if (!has_ahead && s.status != ReaderStatus::reading) return nullptr;
        if (has_ahead) following = own_time(*frame);
        std::swap(frame, ahead);
    }
    frame->pts = s.stamps.next(frame->pts, frame->best_effort_timestamp, frame->pkt_duration, following);
    return frame.get();
}

const AVFrame* VideoFrames::decoded(OutputState& s) {
    av_frame_unref(frame.get());
    for (;;) {
        int rc = avcodec_receive_frame(decoder.get(), frame.get());
        if (rc == 0) {
            if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
                s.fail(decode_error("the decoder reported a damaged frame"));
                return nullptr;
            }
            return frame.get();
        }
        if (rc == AVERROR_EOF) {
            ended = true;
            return nullptr;
        }
        if (rc != AVERROR(EAGAIN)) {
            s.fail(decode_error(detail::ffmpeg_error_text(rc)));
            return nullptr;
        }
        if (draining) {
            s.fail(decode_error("the decoder stopped before its end"));
            return nullptr;
        }
        rc = s.read_packet();
        if (rc == AVERROR_EOF) {
            draining = true;
            rc = avcodec_send_packet(decoder.get(), nullptr);
        } else if (rc < 0) {
            s.fail(read_error(rc));
            return nullptr;
        } else if ((s.packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            av_packet_unref(s.packet.get());
            s.fail(decode_error("the movie holds a damaged video sample"));
            return nullptr;
        } else if (holds_more_units_than_a_picture(*s.input->streams[s.stream_index]->codecpar, *s.packet)) {
            av_packet_unref(s.packet.get());
            s.fail(decode_error("a sample holds more NAL units than a picture of its size can"));
            return nullptr;
        } else {
            rc = avcodec_send_packet(decoder.get(), s.packet.get());
            av_packet_unref(s.packet.get());
        }
        if (rc < 0 && rc != AVERROR_EOF) {
            s.fail(decode_error(detail::ffmpeg_error_text(rc)));
            return nullptr;
        }
    }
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
