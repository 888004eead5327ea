/*
 * Encodes video samples for the writer. It picks an FFmpeg encoder and input pixel format for each
 * codec and opens it with the track's time base, colour tags and pixel aspect.
 * configure_video_encoder runs on the first sample: it opens the encoder, copies its parameters to
 * the stream, sets up DecodeTimes with the encoder's reorder delay and asks the writer for its
 * header. append_video then checks each picture's size and converts it when its format or matrix
 * differs from the encoder's. It widens it for odd-width ProRes 4:2:2, stamps it with its track
 * time and duration, records that time with DecodeTimes and sends it. DecodeTimes::next then gives
 * each packet a decode time that rises and never passes the packet's presentation time.
 */
#include "platform/av/asset_writer_state.hpp"

#include <cmath>
#include <cstring>
#include <numeric>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

namespace av {

namespace {

// Reverses the byte order: the FourCC keeps its first character in the high byte, while FFmpeg's
// codec_tag keeps it in the low byte, so 0x61626364 becomes 0x64636261.
unsigned ffmpeg_tag(FourCC code) {
    return ((code >> 24) & 0xffu) | ((code >> 8) & 0xff00u) | ((code << 8) & 0xff0000u) | ((code & 0xffu) << 24);
}

// Platform primaries names map to FFmpeg codes; a name neither listed nor known to FFmpeg becomes
// unspecified.
AVColorPrimaries primaries_code(const std::string& text) {
    if (text == "ITU_R_709_2") return AVCOL_PRI_BT709;
    if (text == "ITU_R_2020") return AVCOL_PRI_BT2020;
    if (text == "P3_D65") return AVCOL_PRI_SMPTE432;
    if (text == "DCI_P3") return AVCOL_PRI_SMPTE431;
    if (text == "SMPTE_C") return AVCOL_PRI_SMPTE170M;
    if (text == "EBU_3213") return AVCOL_PRI_BT470BG;
    // Codes without a platform constant keep the standard's name.
    const int named = av_color_primaries_from_name(text.c_str());
    return named >= 0 ? AVColorPrimaries(named) : AVCOL_PRI_UNSPECIFIED;
}

// Same scheme for transfer functions; `gamma` is read only for "UseGamma".
AVColorTransferCharacteristic transfer_code(const std::string& text, std::optional<double> gamma) {
    if (text == "ITU_R_709_2") return AVCOL_TRC_BT709;
    if (text == "ITU_R_2020") return AVCOL_TRC_BT2020_10;
    if (text == "SMPTE_ST_2084_PQ") return AVCOL_TRC_SMPTE2084;
    if (text == "ITU_R_2100_HLG") return AVCOL_TRC_ARIB_STD_B67;
    if (text == "Linear") return AVCOL_TRC_LINEAR;
    if (text == "IEC_sRGB" || text == "sRGB") return AVCOL_TRC_IEC61966_2_1;
    if (text == "SMPTE_240M_1995") return AVCOL_TRC_SMPTE240M;
    if (text == "SMPTE_ST_428_1") return AVCOL_TRC_SMPTE428;
    if (text == "UseGamma") {
        // Only exactly 2.2 or 2.8 have a code; an empty optional compares unequal, so a missing
        // gamma level is unspecified too.
        if (gamma == 2.2) return AVCOL_TRC_GAMMA22;
        if (gamma == 2.8) return AVCOL_TRC_GAMMA28;
        return AVCOL_TRC_UNSPECIFIED;
    }
    const int named = av_color_transfer_from_name(text.c_str());
    return named >= 0 ? AVColorTransferCharacteristic(named) : AVCOL_TRC_UNSPECIFIED;
}

// As a ratio the headers hold: H.264's VUI takes 16 bits a side, so does HEVC's.
AVRational sample_aspect(const std::optional<PixelAspectRatio>& p) {
    if (!p) return AVRational{1, 1};
    const double ratio = p->horizontal_spacing / p->vertical_spacing;
    // Zero, negative, infinite (as with a vertical spacing of 0) and NaN ratios all fall back to
    // square pixels.
    if (!std::isfinite(ratio) || !(ratio > 0)) return AVRational{1, 1};
    // The bound keeps both terms within 16 bits: 40/30 comes out as 4/3, and 1.5 as 3/2.
    const AVRational q = av_d2q(ratio, 65535);
    return q.num > 0 && q.den > 0 ? q : AVRational{1, 1};
}

// `prores_profile` is -1 for the non-ProRes encoders; codes_extra_column and open_video_encoder
// test it for >= 0 to tell ProRes apart.
struct VideoCodecChoice {
    const char* encoder = nullptr;
    int prores_profile = -1;
    AVPixelFormat pixel_format = AV_PIX_FMT_NONE;
};

// A 4:2:2 picture one column wider, its last luma column repeated; its chroma columns, which
// an odd width already rounds up, stay as they are.
detail::Frame with_extra_column(const AVFrame& f) {
    // Returns null when allocation, buffer allocation or property copy fails, or when the source
    // is not 10-bit 4:2:2 planar.
    detail::Frame wide(av_frame_alloc());
    if (!wide) return wide;
    wide->format = AV_PIX_FMT_YUV422P10LE;
    wide->width = f.width + 1;
    wide->height = f.height;
    if (f.format != AV_PIX_FMT_YUV422P10LE || av_frame_get_buffer(wide.get(), 0) < 0 ||
        av_frame_copy_props(wide.get(), &f) < 0) {
        return nullptr;
    }
    // Byte counts for 16-bit samples: at width 17, luma copies 34 bytes and chroma (17 + 1) / 2 =
    // 9 samples, 18 bytes, which is also the chroma width of the 18-wide picture.
    const std::size_t luma = std::size_t(f.width) * 2, chroma = std::size_t(f.width + 1) / 2 * 2;
    for (int y = 0; y < f.height; ++y) {
        for (int plane = 0; plane < 3; ++plane) {
            std::memcpy(wide->data[plane] + std::ptrdiff_t(y) * wide->linesize[plane],
                        f.data[plane] + std::ptrdiff_t(y) * f.linesize[plane], plane == 0 ? luma : chroma);
        }
        auto* row = reinterpret_cast<std::uint16_t*>(wide->data[0] + std::ptrdiff_t(y) * wide->linesize[0]);
        // The new luma column repeats the last real sample of its row.
        row[f.width] = row[f.width - 1];
    }
    return wide;
}

// The encoder and its input format; 4444 keeps alpha only when its frames carry it.
std::optional<VideoCodecChoice> video_codec_choice(FourCC codec, bool alpha) {
    // ProRes profiles 0 to 5 map to prores_ks, H.264 to 8-bit 4:2:0 and HEVC to 10-bit 4:2:0; any
    // other codec has no encoder here.
    switch (codec) {
        case video_codec::prores_422_proxy: return VideoCodecChoice{"prores_ks", 0, AV_PIX_FMT_YUV422P10LE};
        case video_codec::prores_422_lt: return VideoCodecChoice{"prores_ks", 1, AV_PIX_FMT_YUV422P10LE};
        case video_codec::prores_422: return VideoCodecChoice{"prores_ks", 2, AV_PIX_FMT_YUV422P10LE};
        case video_codec::prores_422_hq: return VideoCodecChoice{"prores_ks", 3, AV_PIX_FMT_YUV422P10LE};
        case video_codec::prores_4444:
            return VideoCodecChoice{"prores_ks", 4, alpha ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV444P10LE};
        case video_codec::prores_4444_xq:
            return VideoCodecChoice{"prores_ks", 5, alpha ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_YUV444P10LE};
        case video_codec::h264: return VideoCodecChoice{"libx264", -1, AV_PIX_FMT_NV12};
        case video_codec::hevc: return VideoCodecChoice{"libx265", -1, AV_PIX_FMT_YUV420P10LE};
        default: return std::nullopt;
    }
}

// FFmpeg 5.1's libx265 reports no reorder delay; the parameter sets it writes declare one, and
// FFmpeg's decoder reads it from them.
int reorder_delay(const AVCodecContext& encoder, const AVCodecParameters& parameters) {
    // The encoder's own delay stands when it gives one or when there are no parameter sets;
    // otherwise a decoder opened on the stream's parameters reports it, and any failure there
    // counts as no reordering.
    if (encoder.has_b_frames > 0 || parameters.extradata_size <= 0) return encoder.has_b_frames;
    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (!codec) return 0;
    detail::CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), &parameters) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        return 0;
    }
    return decoder->has_b_frames;
}

}  // namespace

namespace detail {

// `count` is the number of pictures seen so far. The span is taken when the picture at index
// `delay_` arrives: with a delay of 2 and times 0, 512, 1024 it is 1024. On overflow it stays
// unset, and next assumes it from the frame step.
void DecodeTimes::presented(std::int64_t pts) {
    const std::int64_t count = dropped_ + std::int64_t(sent_.size());
    if (count == 0) first_ = pts;
    std::int64_t span = 0;
    if (!span_ && count == delay_ && !__builtin_sub_overflow(pts, first_, &span)) span_ = span;
    sent_.push_back(pts);
}

// `k` is this packet's index in decode order; a packet without a time, or one beyond the pictures
// presented, is refused.
Result<std::int64_t> DecodeTimes::next(std::int64_t encoder_dts, std::int64_t pts, std::int64_t frame_step) {
    const std::int64_t k = timed_;
    if (pts == AV_NOPTS_VALUE || k >= dropped_ + std::int64_t(sent_.size())) {
        return std::unexpected(encode_error("the encoder returned a picture it was not given"));
    }
    // An encoder learns its reorder span from the picture that ends it; before that picture,
    // what it says is made up (libx265 leaves it unset).
    bool encoder_knows = true;
    std::int64_t expected = 0;
    // For the first `delay_` packets the expected value is the k-th presentation time less the
    // span. With a delay of 2, a step of 512 and only the times 0 and 512, the span is assumed as
    // 1024, giving -1024 and -512, and the encoder's values are ignored.
    if (k < delay_) {
        if (!span_) {
            std::int64_t span = 0;
            if (__builtin_mul_overflow(std::int64_t(delay_), frame_step, &span)) {
                return std::unexpected(encode_error("the picture times are out of range"));
            }
            span_ = span;
            span_assumed_ = true;
        }
        encoder_knows = !span_assumed_;
        if (__builtin_sub_overflow(sent_[std::size_t(k - dropped_)], *span_, &expected)) {
            return std::unexpected(encode_error("the picture times are out of range"));
        }
    } else {
        // Later packets expect the presentation time `delay_` places back; `dropped_` shifts the
        // index into the shortened deque.
        expected = sent_[std::size_t(k - delay_ - dropped_)];
    }
    // All of these must hold for the encoder's value to be kept; any one failing, including an
    // unset or stray value above pts, sends it to the derived path.
    const bool explained = encoder_knows && encoder_dts != AV_NOPTS_VALUE && encoder_dts <= pts &&
                           encoder_dts >= expected && (!last_ || encoder_dts > *last_);
    std::int64_t dts = encoder_dts;
    if (!explained) {
        // After an earlier value of the encoder's that ran ahead, the next tick.
        std::int64_t after_last = expected;
        // If the last value cannot take one more tick, pts stands, and the check below then
        // refuses the packet.
        if (last_ && __builtin_add_overflow(*last_, 1, &after_last)) after_last = pts;
        dts = std::min(std::max(expected, after_last), pts);
    }
    // Even the derived value can fail to rise when pts is not above the last one. With no delay
    // and packets in the order 0, 2, 1, the third gets min(2, 1) = 1 after a 1 and is refused.
    if (last_ && dts <= *last_) {
        return std::unexpected(encode_error("the encoder's pictures are reordered further than it declares"));
    }
    last_ = dts;
    timed_ = k + 1;
    // Keeps presentation times from index `timed_ - delay_` on, the earliest a later packet can
    // read; while `timed_ <= delay_` nothing is dropped.
    while (dropped_ < timed_ - delay_) {
        sent_.pop_front();
        ++dropped_;
    }
    return dts;
}

// Alpha does not change whether a codec has an encoder, only which input format it takes.
bool has_video_encoder(FourCC codec) { return video_codec_choice(codec, false).has_value(); }

// Only the ProRes 4:2:2 profiles at an odd width qualify; the 4444 profiles use a 4:4:4 format
// with or without alpha.
bool codes_extra_column(const VideoSettings& s) {
    const auto choice = video_codec_choice(s.codec, false);
    return choice && choice->prores_profile >= 0 && choice->pixel_format == AV_PIX_FMT_YUV422P10LE && s.width % 2 == 1;
}

Result<detail::CodecContext> open_video_encoder(const VideoSettings& s, bool alpha, AVRational time_base,
                                                bool global_header, AVRational frame_rate) {
    const auto choice = video_codec_choice(s.codec, alpha);
    if (!choice) return std::unexpected(encode_error("unsupported video codec " + fourcc_bytes(s.codec)));
    // Sizes are taken from 1 to 16384 on each side.
    if (s.width < 1 || s.height < 1 || s.width > 16384 || s.height > 16384) {
        return std::unexpected(encode_error("invalid video dimensions"));
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(choice->encoder);
    if (!codec) return std::unexpected(encode_error(std::string("no encoder ") + choice->encoder));
    detail::CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(encode_error("out of memory"));
    // The coded width is one more than asked for where codes_extra_column applies; the stream's
    // width is set back in configure_video_encoder.
    ctx->width = s.width + (codes_extra_column(s) ? 1 : 0);
    ctx->height = s.height;
    ctx->pix_fmt = choice->pixel_format;
    ctx->time_base = time_base;
    ctx->sample_aspect_ratio = sample_aspect(s.pixel_aspect_ratio);
    ctx->thread_count = 0;
    ctx->codec_tag = ffmpeg_tag(s.codec);
    if (global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The rate is the samples' own when valid, else 30; a positive expected source frame rate in
    // the compression properties overrides both.
    double rate = frame_rate.num > 0 && frame_rate.den > 0 ? av_q2d(frame_rate) : 30;
    if (s.compression_properties && s.compression_properties->expected_source_frame_rate &&
        *s.compression_properties->expected_source_frame_rate > 0) {
        rate = *s.compression_properties->expected_source_frame_rate;
    }
    ctx->framerate = av_d2q(rate, 1 << 20);
    if (s.compression_properties && s.compression_properties->average_bit_rate) {
        ctx->bit_rate = *s.compression_properties->average_bit_rate;
    }
    if (s.color_properties) {
        ctx->color_primaries = primaries_code(s.color_properties->color_primaries);
        ctx->color_trc = transfer_code(s.color_properties->transfer_function, s.color_properties->gamma_level);
        ctx->colorspace = detail::matrix_code(s.color_properties->ycbcr_matrix);
    }
    // The H.264 and HEVC encoders are told their output is limited range; ProRes keeps the
    // context's default.
    if (choice->prores_profile < 0) ctx->color_range = AVCOL_RANGE_MPEG;
    AVDictionary* options = nullptr;
    // ProRes takes its profile number and a vendor option; H.264 is held to High and HEVC to Main
    // 10.
    if (choice->prores_profile >= 0) {
        av_dict_set_int(&options, "profile", choice->prores_profile, 0);
        av_dict_set(&options, "vendor", "apl0", 0);
    } else if (s.codec == video_codec::h264) {
        av_dict_set(&options, "profile", "high", 0);
    } else {
        // x265 prints to standard error on its own unless told not to.
        av_dict_set(&options, "x265-params", "log-level=none", 0);
        av_dict_set(&options, "profile", "main10", 0);
    }
    // The dictionary is freed whether or not opening succeeds, together with any options the
    // encoder left unread.
    const int rc = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (rc < 0) return std::unexpected(encode_error(detail::ffmpeg_error_text(rc)));
    return ctx;
}

}  // namespace detail

// Alpha is coded only when the first picture is 16-bit AYCbCr 4:4:4:4; later pictures do not
// change that.
Result<void> WriterInputState::configure_video_encoder(const SampleBuffer& first) {
    const VideoSettings& s = *owner->video_settings();
    const bool alpha = first.image_buffer && first.image_buffer->pixel_format() == pixel_format::aycbcr4444_16;
    // Time scale: the input's media time scale if set, else the samples' own clock, else 600. When
    // both are set and differ, their least common multiple is used (600 and 1000 give 3000), or
    // the samples' clock if that overflows 32 bits.
    std::int32_t scale = owner->media_time_scale;
    const std::int32_t own = first.presentation_time.is_numeric() ? first.presentation_time.timescale : 0;
    if (scale <= 0) {
        scale = own > 0 ? own : 600;
    } else if (own > 0 && own != scale) {
        // A timescale the samples' own clock divides too, so that none moves off its time (a
        // 25 fps picture at 501 ms, or pictures of a variable rate), else that clock.
        const std::int64_t common = std::lcm(std::int64_t(scale), std::int64_t(own));
        scale = common <= INT32_MAX ? std::int32_t(common) : own;
    }
    time_base = AVRational{1, scale};
    AVRational rate{0, 1};
    // The rate is the reciprocal of the first sample's duration: 1001 at 30000 gives 30000/1001;
    // an invalid or unset duration leaves {0, 1}.
    if (first.duration.is_numeric() && first.duration.value > 0 && first.duration.value <= INT32_MAX) {
        rate = AVRational{first.duration.timescale, int(first.duration.value)};
    }
    auto opened = detail::open_video_encoder(s, alpha, time_base,
                                     (writer->output->oformat->flags & AVFMT_GLOBALHEADER) != 0, rate);
    if (!opened) return std::unexpected(opened.error());
    encoder = std::move(*opened);
    if (avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0) {
        return std::unexpected(detail::encode_error("out of memory"));
    }
    // The stream keeps the width asked for and the codec's own tag, even where the encoder codes
    // an extra column.
    stream->codecpar->codec_tag = ffmpeg_tag(s.codec);
    stream->codecpar->width = s.width;
    stream->sample_aspect_ratio = encoder->sample_aspect_ratio;
    extra_column = encoder->width != s.width;
    // Replaces the default tracker, which assumed no reordering, with one using the encoder's
    // delay.
    decode_times = detail::DecodeTimes(reorder_delay(*encoder, *stream->codecpar));
    stream->time_base = time_base;
    stream->avg_frame_rate = encoder->framerate;
    configured = true;
    return writer->maybe_write_header();
}

// The first sample configures the encoder; all later ones must match its size.
Result<void> WriterInputState::append_video(const SampleBuffer& sample) {
    if (!sample.image_buffer) return std::unexpected(detail::encode_error("the sample holds no picture"));
    if (!configured) {
        if (auto ok = configure_video_encoder(sample); !ok) return ok;
    }
    const auto& image = sample.image_buffer;
    // Compared with the width asked for, not the coded width, which may include the extra column.
    const int width = encoder->width - (extra_column ? 1 : 0);
    if (image->width() != width || image->height() != encoder->height) {
        return std::unexpected(detail::encode_error("the picture's size differs from the output settings"));
    }
    // The output is tagged with the settings' matrix, or read by the convention for its size
    // when untagged; YCbCr in another matrix is converted to it, so the tags say what it holds.
    const int tagged = encoder->colorspace != AVCOL_SPC_UNSPECIFIED
                           ? int(encoder->colorspace)
                           : detail::untagged_matrix(width, encoder->height);
    int held = detail::matrix_code(image->ycbcr_matrix());
    if (held == AVCOL_SPC_UNSPECIFIED) held = detail::untagged_matrix(image->width(), image->height());
    detail::Frame frame;
    // The picture goes to the encoder as it is only if its format, matrix and bit depth already
    // match; half-float RGBA is always converted.
    if (detail::ffmpeg_pixel_format(image->pixel_format()) == encoder->pix_fmt &&
        image->pixel_format() != pixel_format::rgba_half && held == tagged) {
        frame = detail::frame_view(image);
    } else {
        detail::Frame view = detail::frame_view(image);
        if (!view) return std::unexpected(detail::encode_error("unsupported pixel buffer"));
        view->colorspace = AVColorSpace(held);
        // The source is read as limited range for the conversion.
        view->color_range = AVCOL_RANGE_MPEG;
        // Converted through the nearest of the layer's formats for the encoder's input.
        FourCC target = pixel_format::ycbcr422_10;
        switch (encoder->pix_fmt) {
            case AV_PIX_FMT_NV12: target = pixel_format::ycbcr420_8_video; break;
            case AV_PIX_FMT_YUV420P10LE: target = pixel_format::ycbcr420_10_video; break;
            case AV_PIX_FMT_YUVA444P10LE:
            case AV_PIX_FMT_YUV444P10LE: target = pixel_format::aycbcr4444_16; break;
            default: break;
        }
        auto converted = converter.convert(*view, target, {}, tagged);
        if (!converted) return std::unexpected(converted.error());
        frame = detail::frame_view(*converted);
        // The converted frame is relabelled with the alpha-less 4:4:4 format the encoder was
        // opened with.
        if (frame && encoder->pix_fmt == AV_PIX_FMT_YUV444P10LE) frame->format = AV_PIX_FMT_YUV444P10LE;
    }
    if (!frame) return std::unexpected(detail::encode_error("unsupported pixel buffer"));
    if (extra_column) {
        // Widened after any conversion; a null from with_extra_column stops the sample.
        frame = with_extra_column(*frame);
        if (!frame) return std::unexpected(detail::encode_error("out of memory"));
    }
    frame->pts = to_track_time(sample.presentation_time);
    if (frame->pts == AV_NOPTS_VALUE) return std::unexpected(detail::encode_error("the sample has no time"));
    // Pictures come in presentation order; one that does not is the source's clock going back,
    // which the encoder's reordering would only misreport.
    if (last_video_pts != AV_NOPTS_VALUE && frame->pts <= last_video_pts) {
        return std::unexpected(detail::encode_error("the source's picture times do not increase"));
    }
    // The step is the sample's own duration in track time (1/25 s at a 1/600 time base is 24),
    // else the gap from the previous picture; a first picture without a duration keeps 0.
    if (sample.duration.is_numeric() && sample.duration.value > 0) {
        frame_step = av_rescale_q(sample.duration.value, AVRational{1, sample.duration.timescale}, time_base);
    } else if (last_video_pts != AV_NOPTS_VALUE && frame->pts > last_video_pts) {
        frame_step = frame->pts - last_video_pts;
    }
    last_video_pts = frame->pts;
    // Recorded before sending so DecodeTimes holds each picture given to the encoder, in
    // presentation order.
    decode_times.presented(frame->pts);
    frame->pkt_duration = frame_step;
    // The frame carries the encoder's colour tags, which the conversion above made true of its
    // pixels.
    frame->color_primaries = encoder->color_primaries;
    frame->color_trc = encoder->color_trc;
    frame->colorspace = encoder->colorspace;
    frame->color_range = encoder->color_range;
    return send(frame.get());
}

}  // namespace av
