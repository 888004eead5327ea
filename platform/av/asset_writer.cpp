#include "platform/av/asset_writer.hpp"

#include <cstring>
#include <deque>

#include "platform/av/ffmpeg_support.hpp"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace av {

namespace {

using detail::OutputFormat;

struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FifoFreer {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

Error write_error(const std::string& reason) {
    return make_error(unknown_error, "Cannot save the movie: " + reason, reason);
}

Error encode_error(const std::string& reason) {
    return make_error(unknown_error, "Cannot encode the movie: " + reason, reason);
}

unsigned ffmpeg_tag(FourCC code) {
    return ((code >> 24) & 0xffu) | ((code >> 8) & 0xff00u) | ((code << 8) & 0xff0000u) | ((code & 0xffu) << 24);
}

AVColorPrimaries primaries_code(const std::string& text) {
    if (text == "ITU_R_709_2") return AVCOL_PRI_BT709;
    if (text == "ITU_R_2020") return AVCOL_PRI_BT2020;
    if (text == "P3_D65") return AVCOL_PRI_SMPTE432;
    if (text == "DCI_P3") return AVCOL_PRI_SMPTE431;
    if (text == "SMPTE_C") return AVCOL_PRI_SMPTE170M;
    if (text == "EBU_3213") return AVCOL_PRI_BT470BG;
    return AVCOL_PRI_UNSPECIFIED;
}

AVColorTransferCharacteristic transfer_code(const std::string& text) {
    if (text == "ITU_R_709_2") return AVCOL_TRC_BT709;
    if (text == "ITU_R_2020") return AVCOL_TRC_BT2020_10;
    if (text == "SMPTE_ST_2084_PQ") return AVCOL_TRC_SMPTE2084;
    if (text == "ITU_R_2100_HLG") return AVCOL_TRC_ARIB_STD_B67;
    if (text == "Linear") return AVCOL_TRC_LINEAR;
    if (text == "IEC_sRGB" || text == "sRGB") return AVCOL_TRC_IEC61966_2_1;
    if (text == "SMPTE_240M_1995") return AVCOL_TRC_SMPTE240M;
    if (text == "SMPTE_ST_428_1") return AVCOL_TRC_SMPTE428;
    return AVCOL_TRC_UNSPECIFIED;
}

struct VideoCodecChoice {
    const char* encoder = nullptr;
    int prores_profile = -1;
    AVPixelFormat pixel_format = AV_PIX_FMT_NONE;
};

// The encoder and its input format; 4444 keeps alpha only when its frames carry it.
std::optional<VideoCodecChoice> video_codec_choice(FourCC codec, bool alpha) {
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

// Opens a video encoder for the settings; `time_base` is the track's, `frame_rate` the samples'
// own when they carry a duration ({0, 1} when not).
Result<detail::CodecContext> open_video_encoder(const VideoSettings& s, bool alpha, AVRational time_base,
                                                bool global_header, AVRational frame_rate) {
    const auto choice = video_codec_choice(s.codec, alpha);
    if (!choice) return std::unexpected(encode_error("unsupported video codec " + fourcc_bytes(s.codec)));
    if (s.width < 1 || s.height < 1 || s.width > 16384 || s.height > 16384) {
        return std::unexpected(encode_error("invalid video dimensions"));
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(choice->encoder);
    if (!codec) return std::unexpected(encode_error(std::string("no encoder ") + choice->encoder));
    detail::CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(encode_error("out of memory"));
    ctx->width = s.width;
    ctx->height = s.height;
    ctx->pix_fmt = choice->pixel_format;
    ctx->time_base = time_base;
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->thread_count = 0;
    ctx->codec_tag = ffmpeg_tag(s.codec);
    if (global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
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
        ctx->color_trc = transfer_code(s.color_properties->transfer_function);
        ctx->colorspace = detail::matrix_code(s.color_properties->ycbcr_matrix);
    }
    if (choice->prores_profile < 0) ctx->color_range = AVCOL_RANGE_MPEG;
    AVDictionary* options = nullptr;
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
    const int rc = avcodec_open2(ctx.get(), codec, &options);
    av_dict_free(&options);
    if (rc < 0) return std::unexpected(encode_error(detail::ffmpeg_error_text(rc)));
    return ctx;
}

struct AudioCodecChoice {
    const char* encoder;
    AVSampleFormat sample_format;
    int raw_bits = 0;
};

std::optional<AudioCodecChoice> audio_codec_choice(const AudioSettings& s) {
    switch (s.format) {
        case AudioFormatID::mpeg4_aac: return AudioCodecChoice{"aac", AV_SAMPLE_FMT_FLTP};
        case AudioFormatID::apple_lossless:
            if (s.encoder_bit_depth_hint.value_or(16) == 24) return AudioCodecChoice{"alac", AV_SAMPLE_FMT_S32P, 24};
            return AudioCodecChoice{"alac", AV_SAMPLE_FMT_S16P, 16};
        case AudioFormatID::linear_pcm: {
            if (s.linear_pcm_is_float || s.linear_pcm_is_big_endian || s.linear_pcm_is_non_interleaved) return std::nullopt;
            const auto bits = s.linear_pcm_bit_depth.value_or(16);
            if (bits == 16) return AudioCodecChoice{"pcm_s16le", AV_SAMPLE_FMT_S16};
            if (bits == 24) return AudioCodecChoice{"pcm_s24le", AV_SAMPLE_FMT_S32, 24};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Result<detail::CodecContext> open_audio_encoder(const AudioSettings& s, bool global_header) {
    const auto choice = audio_codec_choice(s);
    if (!choice || s.channels < 1 || s.channels > 8 || !(s.sample_rate >= 8000 && s.sample_rate <= 192000)) {
        return std::unexpected(encode_error("unsupported audio settings"));
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(choice->encoder);
    if (!codec) return std::unexpected(encode_error(std::string("no encoder ") + choice->encoder));
    detail::CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(encode_error("out of memory"));
    ctx->sample_fmt = choice->sample_format;
    ctx->sample_rate = int(s.sample_rate);
    av_channel_layout_default(&ctx->ch_layout, int(s.channels));
    ctx->time_base = AVRational{1, ctx->sample_rate};
    if (choice->raw_bits) ctx->bits_per_raw_sample = choice->raw_bits;
    if (s.encoder_bit_rate) ctx->bit_rate = *s.encoder_bit_rate;
    if (global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) return std::unexpected(encode_error(detail::ffmpeg_error_text(rc)));
    return ctx;
}

}  // namespace

struct WriterState {
    std::mutex mutex;
    std::atomic<WriterStatus> status = WriterStatus::unknown;
    std::optional<Error> error;
    OutputFormat output;
    std::filesystem::path url;
    bool header_written = false;
    std::deque<detail::Packet> pending;  // packets made before every track was set up
    Time session_start = Time::make(0, 1);
    std::vector<std::shared_ptr<WriterInputState>> inputs;

    void fail(Error e) {
        if (status == WriterStatus::failed || status == WriterStatus::cancelled) return;
        error = std::move(e);
        status = WriterStatus::failed;
    }
    Result<void> maybe_write_header();
    Result<void> write(detail::Packet packet);
};

struct WriterInputState {
    WriterState* writer = nullptr;
    AssetWriterInput* owner = nullptr;
    AVStream* stream = nullptr;
    detail::CodecContext encoder;
    bool configured = false;
    bool finished = false;
    AVRational time_base{1, 600};
    // Video
    detail::FrameConverter converter;
    // One frame's duration in the track's time base: the samples' own, else the step between
    // them. The last sample's duration comes from it, never from the encoder's nominal rate.
    std::int64_t frame_step = 0;
    std::int64_t last_video_pts = AV_NOPTS_VALUE;
    // Audio encoding
    std::unique_ptr<SwrContext, SwrFreer> resampler;
    std::unique_ptr<AVAudioFifo, FifoFreer> fifo;
    std::int64_t next_audio_pts = AV_NOPTS_VALUE;

    Result<void> drain() {
        for (;;) {
            detail::Packet packet(av_packet_alloc());
            if (!packet) return std::unexpected(encode_error("out of memory"));
            const int rc = avcodec_receive_packet(encoder.get(), packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return std::unexpected(encode_error(detail::ffmpeg_error_text(rc)));
            if (packet->duration <= 0 && encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
                packet->duration = av_rescale_q(frame_step, time_base, encoder->time_base);
            }
            // libx265 can hand out the first packet of a very short stream with a stray decode
            // time; no packet is decoded after it is shown.
            if (packet->pts != AV_NOPTS_VALUE && packet->dts > packet->pts) packet->dts = packet->pts;
            av_packet_rescale_ts(packet.get(), encoder->time_base, time_base);
            packet->stream_index = stream->index;
            if (auto ok = writer->write(std::move(packet)); !ok) return ok;
        }
    }
    Result<void> send(AVFrame* frame) {
        const int rc = avcodec_send_frame(encoder.get(), frame);
        if (rc < 0 && rc != AVERROR_EOF) return std::unexpected(encode_error(detail::ffmpeg_error_text(rc)));
        return drain();
    }

    Result<void> configure_video_encoder(const SampleBuffer& first) {
        const VideoSettings& s = *owner->video_settings();
        const bool alpha = first.image_buffer && first.image_buffer->pixel_format() == pixel_format::aycbcr4444_16;
        std::int32_t scale = owner->media_time_scale;
        if (scale <= 0) scale = first.presentation_time.is_numeric() ? first.presentation_time.timescale : 600;
        time_base = AVRational{1, scale};
        AVRational rate{0, 1};
        if (first.duration.is_numeric() && first.duration.value > 0 && first.duration.value <= INT32_MAX) {
            rate = AVRational{first.duration.timescale, int(first.duration.value)};
        }
        auto opened = open_video_encoder(s, alpha, time_base,
                                         (writer->output->oformat->flags & AVFMT_GLOBALHEADER) != 0, rate);
        if (!opened) return std::unexpected(opened.error());
        encoder = std::move(*opened);
        if (avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0) {
            return std::unexpected(encode_error("out of memory"));
        }
        stream->codecpar->codec_tag = ffmpeg_tag(s.codec);
        stream->time_base = time_base;
        stream->avg_frame_rate = encoder->framerate;
        configured = true;
        return writer->maybe_write_header();
    }

    Result<void> append_video(const SampleBuffer& sample) {
        if (!sample.image_buffer) return std::unexpected(encode_error("the sample holds no picture"));
        if (!configured) {
            if (auto ok = configure_video_encoder(sample); !ok) return ok;
        }
        const auto& image = sample.image_buffer;
        if (image->width() != encoder->width || image->height() != encoder->height) {
            return std::unexpected(encode_error("the picture's size differs from the output settings"));
        }
        detail::Frame frame;
        if (detail::ffmpeg_pixel_format(image->pixel_format()) == encoder->pix_fmt &&
            image->pixel_format() != pixel_format::rgba_half) {
            frame = detail::frame_view(image);
        } else {
            detail::Frame view = detail::frame_view(image);
            if (!view) return std::unexpected(encode_error("unsupported pixel buffer"));
            // Converted through the nearest of the layer's formats for the encoder's input.
            FourCC target = pixel_format::ycbcr422_10;
            switch (encoder->pix_fmt) {
                case AV_PIX_FMT_NV12: target = pixel_format::ycbcr420_8_video; break;
                case AV_PIX_FMT_YUV420P10LE: target = pixel_format::ycbcr420_10_video; break;
                case AV_PIX_FMT_YUVA444P10LE:
                case AV_PIX_FMT_YUV444P10LE: target = pixel_format::aycbcr4444_16; break;
                default: break;
            }
            // An untagged output is read by the convention for its size, so it is written by it.
            auto converted = converter.convert(*view, target, {}, encoder->colorspace != AVCOL_SPC_UNSPECIFIED
                                                                      ? encoder->colorspace
                                                                      : detail::untagged_matrix(encoder->width, encoder->height));
            if (!converted) return std::unexpected(converted.error());
            frame = detail::frame_view(*converted);
            if (frame && encoder->pix_fmt == AV_PIX_FMT_YUV444P10LE) frame->format = AV_PIX_FMT_YUV444P10LE;
        }
        if (!frame) return std::unexpected(encode_error("unsupported pixel buffer"));
        frame->pts = to_track_time(sample.presentation_time);
        if (frame->pts == AV_NOPTS_VALUE) return std::unexpected(encode_error("the sample has no time"));
        if (sample.duration.is_numeric() && sample.duration.value > 0) {
            frame_step = av_rescale_q(sample.duration.value, AVRational{1, sample.duration.timescale}, time_base);
        } else if (last_video_pts != AV_NOPTS_VALUE && frame->pts > last_video_pts) {
            frame_step = frame->pts - last_video_pts;
        }
        last_video_pts = frame->pts;
        frame->pkt_duration = frame_step;
        frame->color_primaries = encoder->color_primaries;
        frame->color_trc = encoder->color_trc;
        frame->colorspace = encoder->colorspace;
        frame->color_range = encoder->color_range;
        return send(frame.get());
    }

    std::int64_t to_track_time(Time t) const {
        if (!t.is_numeric()) return AV_NOPTS_VALUE;
        const Time start = writer->session_start;
        // t − start in the track's timescale, exactly when the timescales agree.
        const std::int64_t a = av_rescale_q_rnd(t.value, AVRational{1, t.timescale}, time_base,
                                                AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        const std::int64_t b = av_rescale_q_rnd(start.value, AVRational{1, start.timescale}, time_base,
                                                AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        return a - b;
    }

    Result<void> configure_audio() {
        if (!owner->audio_settings()) {
            if (!owner->source_format_hint() || !owner->source_format_hint()->codec_config ||
                !owner->source_format_hint()->codec_config->parameters) {
                return std::unexpected(write_error("the audio track has no description"));
            }
            const CodecConfig& config = *owner->source_format_hint()->codec_config;
            if (avcodec_parameters_copy(stream->codecpar, config.parameters) < 0) {
                return std::unexpected(write_error("out of memory"));
            }
            unsigned tag = stream->codecpar->codec_tag;
            if (tag != 0 && av_codec_get_id(writer->output->oformat->codec_tag, tag) != stream->codecpar->codec_id) tag = 0;
            stream->codecpar->codec_tag = tag;
            time_base = config.time_base.num > 0 && config.time_base.den > 0 ? config.time_base
                                                                              : AVRational{1, std::max(config.parameters->sample_rate, 1)};
            stream->time_base = time_base;
            configured = true;
            return {};
        }
        auto opened = open_audio_encoder(*owner->audio_settings(), (writer->output->oformat->flags & AVFMT_GLOBALHEADER) != 0);
        if (!opened) return std::unexpected(opened.error());
        encoder = std::move(*opened);
        if (avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0) {
            return std::unexpected(encode_error("out of memory"));
        }
        stream->codecpar->codec_tag = 0;
        time_base = encoder->time_base;
        stream->time_base = time_base;
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate, &encoder->ch_layout,
                                AV_SAMPLE_FMT_FLT, encoder->sample_rate, 0, nullptr) < 0 ||
            swr_init(raw) < 0) {
            swr_free(&raw);
            return std::unexpected(encode_error("no conversion to the audio encoder's format"));
        }
        resampler.reset(raw);
        fifo.reset(av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels, 4096));
        if (!fifo) return std::unexpected(encode_error("out of memory"));
        configured = true;
        return {};
    }

    Result<void> encode_fifo(bool flush) {
        const int frame_size = encoder->frame_size > 0 ? encoder->frame_size : 4096;
        while (av_audio_fifo_size(fifo.get()) >= frame_size || (flush && av_audio_fifo_size(fifo.get()) > 0)) {
            const int n = std::min(frame_size, av_audio_fifo_size(fifo.get()));
            detail::Frame frame(av_frame_alloc());
            if (!frame) return std::unexpected(encode_error("out of memory"));
            frame->nb_samples = n;
            frame->format = encoder->sample_fmt;
            frame->sample_rate = encoder->sample_rate;
            if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
                return std::unexpected(encode_error("out of memory"));
            }
            if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), n) != n) {
                return std::unexpected(encode_error("the audio buffer failed"));
            }
            frame->pts = next_audio_pts;
            next_audio_pts += n;
            if (auto ok = send(frame.get()); !ok) return ok;
        }
        return {};
    }

    Result<void> append_audio(const SampleBuffer& sample) {
        if (!owner->audio_settings()) {
            detail::Packet packet(av_packet_alloc());
            if (!packet || av_new_packet(packet.get(), int(sample.data.size())) < 0) {
                return std::unexpected(write_error("out of memory"));
            }
            if (!sample.data.empty()) std::memcpy(packet->data, sample.data.data(), sample.data.size());
            packet->pts = to_track_time(sample.presentation_time);
            packet->dts = sample.decode_time.is_numeric() ? to_track_time(sample.decode_time) : packet->pts;
            if (sample.duration.is_numeric()) {
                packet->duration = av_rescale_q(sample.duration.value, AVRational{1, sample.duration.timescale}, time_base);
            }
            if (sample.sync) packet->flags |= AV_PKT_FLAG_KEY;
            packet->stream_index = stream->index;
            return writer->write(std::move(packet));
        }
        const std::size_t channels = std::size_t(encoder->ch_layout.nb_channels);
        const std::size_t frame_bytes = channels * sizeof(float);
        if (sample.data.size() % frame_bytes != 0) return std::unexpected(encode_error("the audio sample is malformed"));
        const int count = int(sample.data.size() / frame_bytes);
        if (next_audio_pts == AV_NOPTS_VALUE) {
            next_audio_pts = sample.presentation_time.is_numeric() ? to_track_time(sample.presentation_time) : 0;
        }
        if (count == 0) return {};
        detail::Frame converted(av_frame_alloc());
        if (!converted) return std::unexpected(encode_error("out of memory"));
        converted->nb_samples = count;
        converted->format = encoder->sample_fmt;
        if (av_channel_layout_copy(&converted->ch_layout, &encoder->ch_layout) < 0 || av_frame_get_buffer(converted.get(), 0) < 0) {
            return std::unexpected(encode_error("out of memory"));
        }
        const std::uint8_t* in[] = {sample.data.data()};
        const int made = swr_convert(resampler.get(), converted->data, count, in, count);
        if (made < 0) return std::unexpected(encode_error("the audio samples could not be converted"));
        if (av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted->data), made) != made) {
            return std::unexpected(encode_error("the audio buffer failed"));
        }
        return encode_fifo(false);
    }

    Result<void> flush() {
        if (!encoder) return {};
        if (fifo) {
            if (auto ok = encode_fifo(true); !ok) return ok;
        }
        return send(nullptr);
    }
};

Result<void> WriterState::maybe_write_header() {
    if (header_written) return {};
    for (const auto& input : inputs) {
        if (!input->configured) return {};
    }
    const int rc = avformat_write_header(output.get(), nullptr);
    if (rc < 0) return std::unexpected(write_error(detail::ffmpeg_error_text(rc)));
    header_written = true;
    while (!pending.empty()) {
        detail::Packet packet = std::move(pending.front());
        pending.pop_front();
        if (auto ok = write(std::move(packet)); !ok) return ok;
    }
    return {};
}

Result<void> WriterState::write(detail::Packet packet) {
    if (!header_written) {
        // Kept in the track's time base until the muxer has fixed the streams' time bases.
        pending.push_back(std::move(packet));
        return {};
    }
    AVStream* st = output->streams[packet->stream_index];
    const AVRational from = inputs[std::size_t(packet->stream_index)]->time_base;
    av_packet_rescale_ts(packet.get(), from, st->time_base);
    const int rc = av_interleaved_write_frame(output.get(), packet.get());
    if (rc < 0) return std::unexpected(write_error(detail::ffmpeg_error_text(rc)));
    if (output->pb && output->pb->error < 0) return std::unexpected(write_error(detail::ffmpeg_error_text(output->pb->error)));
    return {};
}

AssetWriterInput::~AssetWriterInput() = default;

std::shared_ptr<AssetWriterInput> AssetWriterInput::video(std::optional<VideoSettings> settings) {
    std::shared_ptr<AssetWriterInput> input(new AssetWriterInput(MediaType::video));
    input->video_settings_ = std::move(settings);
    return input;
}

std::shared_ptr<AssetWriterInput> AssetWriterInput::audio(std::optional<AudioSettings> settings,
                                                          std::optional<FormatDescription> hint) {
    std::shared_ptr<AssetWriterInput> input(new AssetWriterInput(MediaType::audio));
    input->audio_settings_ = std::move(settings);
    input->hint_ = std::move(hint);
    return input;
}

bool AssetWriterInput::is_ready_for_more_media_data() const {
    return state_ && !state_->finished && state_->writer->status == WriterStatus::writing;
}

bool AssetWriterInput::append_sample_buffer(const SampleBuffer& sample) {
    if (!state_ || state_->finished) return false;
    WriterState& w = *state_->writer;
    if (w.status != WriterStatus::writing) return false;
    auto ok = media_type_ == MediaType::video ? state_->append_video(sample) : state_->append_audio(sample);
    if (!ok) {
        w.fail(ok.error());
        return false;
    }
    return true;
}

void AssetWriterInput::mark_as_finished() {
    if (state_) state_->finished = true;
}

Result<std::unique_ptr<AssetWriter>> AssetWriter::create(const std::filesystem::path& url, WriterFileType) {
    detail::silence_ffmpeg_log();
    std::error_code ec;
    const auto existing = std::filesystem::symlink_status(url, ec);
    if (existing.type() != std::filesystem::file_type::not_found) {
        return std::unexpected(make_error(file_already_exists, "Cannot save the movie: a file already exists at its location"));
    }
    std::unique_ptr<AssetWriter> writer(new AssetWriter());
    writer->url_ = url;
    writer->state_ = std::make_shared<WriterState>();
    writer->state_->url = url;
    AVFormatContext* raw = nullptr;
    const int rc = avformat_alloc_output_context2(&raw, nullptr, "mov", url.string().c_str());
    if (rc < 0 || !raw) return std::unexpected(write_error(detail::ffmpeg_error_text(rc)));
    writer->state_->output.reset(raw);
    return writer;
}

AssetWriter::~AssetWriter() {
    if (finisher_.joinable()) finisher_.join();
    if (state_ && state_->status == WriterStatus::writing) cancel_writing();
}

bool AssetWriter::can_apply_output_settings(const VideoSettings& settings) const {
    const bool alpha = settings.codec == video_codec::prores_4444 || settings.codec == video_codec::prores_4444_xq;
    return bool(open_video_encoder(settings, alpha, AVRational{1, 600}, true, AVRational{0, 1}));
}

bool AssetWriter::can_apply_output_settings(const AudioSettings& settings) const {
    return bool(open_audio_encoder(settings, true));
}

bool AssetWriter::can_add_input(const AssetWriterInput& input) const {
    if (state_->status != WriterStatus::unknown || input.state_) return false;
    for (const auto& existing : inputs_) {
        if (existing.get() == &input) return false;
    }
    if (input.media_type() == MediaType::video) {
        if (!input.video_settings()) return false;  // stored video must be encoded here
        return video_codec_choice(input.video_settings()->codec, false).has_value();
    }
    if (input.media_type() == MediaType::audio) {
        if (input.audio_settings()) return audio_codec_choice(*input.audio_settings()).has_value();
        const auto& hint = input.source_format_hint();
        if (!hint || !hint->codec_config || !hint->codec_config->parameters) return false;
        return avformat_query_codec(state_->output->oformat, hint->codec_config->parameters->codec_id,
                                    FF_COMPLIANCE_NORMAL) == 1;
    }
    return false;
}

void AssetWriter::add_input(std::shared_ptr<AssetWriterInput> input) {
    if (!input || !can_add_input(*input)) return;
    inputs_.push_back(std::move(input));
}

bool AssetWriter::start_writing() {
    WriterState& s = *state_;
    if (s.status != WriterStatus::unknown) return false;
    if (inputs_.empty()) {
        s.fail(write_error("the movie has no tracks"));
        return false;
    }
    for (auto& input : inputs_) {
        auto state = std::make_shared<WriterInputState>();
        state->writer = &s;
        state->owner = input.get();
        state->stream = avformat_new_stream(s.output.get(), nullptr);
        if (!state->stream) {
            s.fail(write_error("out of memory"));
            return false;
        }
        state->stream->codecpar->codec_type = input->media_type() == MediaType::video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        if (input->media_type() == MediaType::video && !input->transform.is_identity()) {
            auto* matrix = reinterpret_cast<std::int32_t*>(
                av_stream_new_side_data(state->stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
            if (!matrix) {
                s.fail(write_error("out of memory"));
                return false;
            }
            const AffineTransform& t = input->transform;
            auto fixed = [](double v) { return std::int32_t(std::lround(v * 65536.0)); };
            const std::int32_t m[9] = {fixed(t.a), fixed(t.b), 0, fixed(t.c), fixed(t.d), 0, fixed(t.tx), fixed(t.ty), 1 << 30};
            std::memcpy(matrix, m, sizeof m);
        }
        input->state_ = state;
        s.inputs.push_back(state);
    }
    for (auto& state : s.inputs) {
        if (state->owner->media_type() == MediaType::audio) {
            if (auto ok = state->configure_audio(); !ok) {
                s.fail(ok.error());
                return false;
            }
        }
    }
    const int rc = avio_open(&s.output->pb, url_.string().c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) {
        s.fail(write_error(detail::ffmpeg_error_text(rc)));
        return false;
    }
    s.status = WriterStatus::writing;
    if (auto ok = s.maybe_write_header(); !ok) {
        s.fail(ok.error());
        return false;
    }
    return true;
}

void AssetWriter::start_session_at_source_time(Time time) {
    if (time.is_numeric()) state_->session_start = time;
}

void AssetWriter::finish_writing(std::function<void()> completion) {
    if (finisher_.joinable()) return;
    auto state = state_;
    finisher_ = std::thread([state, completion = std::move(completion)] {
        WriterState& s = *state;
        auto run = [&]() -> Result<void> {
            if (s.status != WriterStatus::writing) return {};
            for (auto& input : s.inputs) {
                input->finished = true;
                if (auto ok = input->flush(); !ok) return ok;
            }
            if (!s.header_written) return std::unexpected(write_error("a track received no samples"));
            int rc = av_write_trailer(s.output.get());
            if (rc < 0) return std::unexpected(write_error(detail::ffmpeg_error_text(rc)));
            rc = avio_closep(&s.output->pb);
            if (rc < 0) return std::unexpected(write_error(detail::ffmpeg_error_text(rc)));
            return {};
        };
        auto done = run();
        if (s.status == WriterStatus::writing) {
            if (done) {
                s.status = WriterStatus::completed;
            } else {
                s.fail(done.error());
            }
        }
        if (completion) completion();
    });
}

void AssetWriter::cancel_writing() {
    if (finisher_.joinable()) finisher_.join();
    WriterState& s = *state_;
    const WriterStatus now = s.status;
    if (now != WriterStatus::writing && now != WriterStatus::unknown) return;
    s.status = WriterStatus::cancelled;
    for (auto& input : s.inputs) input->encoder.reset();
    if (s.output && s.output->pb) avio_closep(&s.output->pb);
    std::error_code ignored;
    if (now == WriterStatus::writing) std::filesystem::remove(url_, ignored);
}

WriterStatus AssetWriter::status() const { return state_->status; }

std::optional<Error> AssetWriter::error() const {
    if (state_->status == WriterStatus::failed) return state_->error;
    return std::nullopt;
}

}  // namespace av
