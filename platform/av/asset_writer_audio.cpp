/*
 * Maps AudioSettings to an FFmpeg encoder and sample format and opens it. Each audio input either
 * copies the source's codec parameters for passthrough, or gets an encoder, a converter and a
 * sample FIFO. Encoded inputs take interleaved 32-bit float samples, convert them to the encoder's
 * format and queue them in the FIFO. encode_fifo cuts the queue into encoder-sized frames with
 * running timestamps. Passthrough samples become packets as they come.
 */
#include "platform/av/asset_writer_state.hpp"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace av {

namespace {

struct AudioCodecChoice {
    const char* encoder;
    AVSampleFormat sample_format;
    // Stored as bits_per_raw_sample when non-zero; 0 keeps the encoder's default.
    int raw_bits = 0;
};

// Returns nothing for unsupported settings. A bit-depth hint of 24 picks 24-bit ALAC and any other
// value 16-bit, so a hint of 20 gives 16. PCM is accepted only as little-endian interleaved
// integers of 16 or 24 bits.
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
            // 24-bit PCM travels in 32-bit samples, with 24 recorded as the raw depth.
            if (bits == 24) return AudioCodecChoice{"pcm_s24le", AV_SAMPLE_FMT_S32, 24};
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

bool has_audio_encoder(const AudioSettings& s) { return audio_codec_choice(s).has_value(); }

Result<detail::CodecContext> open_audio_encoder(const AudioSettings& s, bool global_header) {
    const auto choice = audio_codec_choice(s);
    // 1 to 8 channels and 8 to 192 kHz are accepted. The negated range test also rejects a NaN
    // rate.
    if (!choice || s.channels < 1 || s.channels > 8 || !(s.sample_rate >= 8000 && s.sample_rate <= 192000)) {
        return std::unexpected(encode_error("unsupported audio settings"));
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(choice->encoder);
    if (!codec) return std::unexpected(encode_error(std::string("no encoder ") + choice->encoder));
    detail::CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(encode_error("out of memory"));
    ctx->sample_fmt = choice->sample_format;
    // A fractional rate is truncated: 44100.9 becomes 44100.
    ctx->sample_rate = int(s.sample_rate);
    av_channel_layout_default(&ctx->ch_layout, int(s.channels));
    // With a base of one over the rate, timestamps count samples.
    ctx->time_base = AVRational{1, ctx->sample_rate};
    if (choice->raw_bits) ctx->bits_per_raw_sample = choice->raw_bits;
    if (s.encoder_bit_rate) ctx->bit_rate = *s.encoder_bit_rate;
    // Set when the muxer asks for global headers, so the codec configuration goes into the stream
    // description.
    if (global_header) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) return std::unexpected(encode_error(detail::ffmpeg_error_text(rc)));
    return ctx;
}

}  // namespace detail

Result<void> WriterInputState::configure_audio() {
    if (!owner->audio_settings()) {
        if (!owner->source_format_hint() || !owner->source_format_hint()->codec_config ||
            !owner->source_format_hint()->codec_config->parameters) {
            return std::unexpected(detail::write_error("the audio track has no description"));
        }
        const CodecConfig& config = *owner->source_format_hint()->codec_config;
        if (!detail::copy_parameters_for(*writer->output->oformat, *config.parameters, *stream->codecpar)) {
            return std::unexpected(detail::write_error("out of memory"));
        }
        // The hint's time base is used when both parts are positive, otherwise one over the sample
        // rate; max(…, 1) turns a zero rate into 1/1.
        time_base = config.time_base.num > 0 && config.time_base.den > 0 ? config.time_base
                                                                          : AVRational{1, std::max(config.parameters->sample_rate, 1)};
        stream->time_base = time_base;
        configured = true;
        return {};
    }
    auto opened = detail::open_audio_encoder(*owner->audio_settings(), (writer->output->oformat->flags & AVFMT_GLOBALHEADER) != 0);
    if (!opened) return std::unexpected(opened.error());
    encoder = std::move(*opened);
    if (avcodec_parameters_from_context(stream->codecpar, encoder.get()) < 0) {
        return std::unexpected(detail::encode_error("out of memory"));
    }
    // A zero tag leaves the choice of the stored tag to the muxer.
    stream->codecpar->codec_tag = 0;
    time_base = encoder->time_base;
    stream->time_base = time_base;
    SwrContext* raw = nullptr;
    // Input and output share layout and rate, so the converter only turns packed float into the
    // encoder's sample format.
    if (swr_alloc_set_opts2(&raw, &encoder->ch_layout, encoder->sample_fmt, encoder->sample_rate, &encoder->ch_layout,
                            AV_SAMPLE_FMT_FLT, encoder->sample_rate, 0, nullptr) < 0 ||
        swr_init(raw) < 0) {
        swr_free(&raw);
        return std::unexpected(detail::encode_error("no conversion to the audio encoder's format"));
    }
    resampler.reset(raw);
    // 4096 samples is only the starting size; writing more grows the FIFO.
    fifo.reset(av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels, 4096));
    if (!fifo) return std::unexpected(detail::encode_error("out of memory"));
    configured = true;
    return {};
}

Result<void> WriterInputState::encode_fifo(bool flush) {
    // An encoder that reports no fixed frame size is fed chunks of 4096 samples.
    const int frame_size = encoder->frame_size > 0 ? encoder->frame_size : 4096;
    // Normally only whole frames leave the FIFO; when flushing, the remainder goes as a shorter
    // last frame. With frames of 1024 and 2500 queued, two frames go now and 452 samples wait for
    // the flush.
    while (av_audio_fifo_size(fifo.get()) >= frame_size || (flush && av_audio_fifo_size(fifo.get()) > 0)) {
        const int n = std::min(frame_size, av_audio_fifo_size(fifo.get()));
        detail::Frame frame(av_frame_alloc());
        if (!frame) return std::unexpected(detail::encode_error("out of memory"));
        frame->nb_samples = n;
        frame->format = encoder->sample_fmt;
        frame->sample_rate = encoder->sample_rate;
        if (av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
            return std::unexpected(detail::encode_error("out of memory"));
        }
        if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), n) != n) {
            return std::unexpected(detail::encode_error("the audio buffer failed"));
        }
        // Timestamps run on from the first sample's time by sample count, so later samples' own
        // times are not used.
        frame->pts = next_audio_pts;
        next_audio_pts += n;
        if (auto ok = send(frame.get()); !ok) return ok;
    }
    return {};
}

Result<void> WriterInputState::append_audio(const SampleBuffer& sample) {
    if (!owner->audio_settings()) {
        detail::Packet packet(av_packet_alloc());
        if (!packet || av_new_packet(packet.get(), int(sample.data.size())) < 0) {
            return std::unexpected(detail::write_error("out of memory"));
        }
        if (!sample.data.empty()) std::memcpy(packet->data, sample.data.data(), sample.data.size());
        packet->pts = to_track_time(sample.presentation_time);
        // A sample without a decode time is stored with its presentation time as its decode time.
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
    // Data must hold whole sample frames: for stereo, a multiple of 8 bytes.
    if (sample.data.size() % frame_bytes != 0) return std::unexpected(detail::encode_error("the audio sample is malformed"));
    const int count = int(sample.data.size() / frame_bytes);
    if (next_audio_pts == AV_NOPTS_VALUE) {
        // Only the first sample sets the starting timestamp, or 0 if its time is not numeric.
        next_audio_pts = sample.presentation_time.is_numeric() ? to_track_time(sample.presentation_time) : 0;
    }
    // An empty sample still fixes the starting timestamp but encodes nothing.
    if (count == 0) return {};
    detail::Frame converted(av_frame_alloc());
    if (!converted) return std::unexpected(detail::encode_error("out of memory"));
    converted->nb_samples = count;
    converted->format = encoder->sample_fmt;
    if (av_channel_layout_copy(&converted->ch_layout, &encoder->ch_layout) < 0 || av_frame_get_buffer(converted.get(), 0) < 0) {
        return std::unexpected(detail::encode_error("out of memory"));
    }
    const std::uint8_t* in[] = {sample.data.data()};
    const int made = swr_convert(resampler.get(), converted->data, count, in, count);
    if (made < 0) return std::unexpected(detail::encode_error("the audio samples could not be converted"));
    // Only the count the converter produced is queued, which may be less than count.
    if (av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(converted->data), made) != made) {
        return std::unexpected(detail::encode_error("the audio buffer failed"));
    }
    return encode_fifo(false);
}

}  // namespace av
