#include "platform/av/asset_reader.hpp"

#include <algorithm>
#include <cstring>

#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/professional_decoders.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace av {

namespace {

Error decode_error(std::string reason) {
    return make_error(decode_failed, "Cannot decode the video: " + reason, reason);
}

Error read_error(int rc) { return make_error(unknown_error, "Cannot read the movie: " + detail::ffmpeg_error_text(rc)); }

struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

}  // namespace

// One output's own pass over the movie: its demuxer and, for decoded media, its decoder.
struct OutputState {
    ReaderStatus status = ReaderStatus::unknown;
    std::optional<Error> error;
    detail::InputFormat input;
    detail::Packet packet;
    int stream_index = -1;
    AVRational time_base{0, 1};
    std::optional<TimeRange> range;

    virtual ~OutputState() = default;
    virtual std::unique_ptr<SampleBuffer> next() = 0;
    virtual Result<void> start(const Asset& asset) = 0;

    void fail(Error e) {
        status = ReaderStatus::failed;
        error = std::move(e);
        release();
    }
    void complete() {
        status = ReaderStatus::completed;
        release();
    }
    virtual void release() {
        input.reset();
        packet.reset();
    }

    Result<void> open(const Asset& asset, const Track& track) {
        auto opened = detail::open_input(asset.path().string());
        if (!opened) return std::unexpected(opened.error());
        input = std::move(*opened);
        if (track.stream_index < 0 || unsigned(track.stream_index) >= input->nb_streams) {
            return std::unexpected(make_error(unknown_error, "Cannot read the movie: the track is missing"));
        }
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            if (int(i) != track.stream_index) input->streams[i]->discard = AVDISCARD_ALL;
        }
        packet.reset(av_packet_alloc());
        if (!packet) return std::unexpected(make_error(unknown_error, "Cannot read the movie: out of memory"));
        stream_index = track.stream_index;
        time_base = input->streams[stream_index]->time_base;
        return {};
    }

    // Starts the stream at the key frame at or before the range's start; a stream that
    // cannot seek is read from its beginning.
    void seek_to_range() {
        if (!range || !range->start.is_numeric() || range->start.value <= 0) return;
        const std::int64_t target = av_rescale_q(range->start.value, AVRational{1, range->start.timescale}, time_base);
        av_seek_frame(input.get(), stream_index, target, AVSEEK_FLAG_BACKWARD);
    }
    // True for a sample at or after the range's end.
    bool past_range(const Time& at) const {
        if (!range || !range->duration.is_numeric() || !range->start.is_numeric() || !at.is_numeric()) return false;
        return at.seconds() >= range->start.seconds() + range->duration.seconds();
    }

    // The next packet of the stream into `packet`: 0, AVERROR_EOF or another error.
    int read_packet() {
        for (;;) {
            const int rc = av_read_frame(input.get(), packet.get());
            if (rc < 0) return rc;
            if (packet->stream_index == stream_index) return 0;
            av_packet_unref(packet.get());
        }
    }
};

namespace {

// A half-float picture as 16-bit unsigned values, which swscale reads.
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

// Decoded frames of a video stream, through FFmpeg or through a registered extension.
struct VideoFrames {
    detail::CodecContext decoder;
    std::unique_ptr<detail::ExtensionDecoder> extension;
    detail::Frame frame;
    bool draining = false;
    bool ended = false;
    detail::ColorHints hints;

    Result<void> open(OutputState& s, const Track& track) {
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
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) return std::unexpected(make_error(decoder_not_found, "Cannot decode the video: no decoder for its format"));
        decoder.reset(avcodec_alloc_context3(codec));
        if (!decoder || avcodec_parameters_to_context(decoder.get(), st->codecpar) < 0) {
            return std::unexpected(make_error(decoder_not_found, "Cannot decode the video: the decoder could not be set up"));
        }
        decoder->pkt_timebase = st->time_base;
        detail::share_decoding(*decoder, *codec);
        // Damage is reported, never concealed: a concealed frame would reach the encoder as if real.
        decoder->err_recognition |= AV_EF_EXPLODE;
        decoder->error_concealment = 0;
        const int rc = avcodec_open2(decoder.get(), codec, nullptr);
        if (rc < 0) return std::unexpected(make_error(decoder_not_found, "Cannot decode the video: " + detail::ffmpeg_error_text(rc)));
        // After the frame's own header, the track's description (its colr atom when it has one)
        // says how to read it, and only then the stream parameters.
        const FormatExtensions* ext =
            track.format_descriptions.empty() ? nullptr : &track.format_descriptions[0].extensions;
        hints.matrix = ext ? detail::matrix_code(ext->ycbcr_matrix) : AVCOL_SPC_UNSPECIFIED;
        if (hints.matrix == AVCOL_SPC_UNSPECIFIED) hints.matrix = st->codecpar->color_space;
        hints.range = ext && ext->full_range_video ? (*ext->full_range_video ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG)
                                                   : st->codecpar->color_range;
        return {};
    }

    void release() {
        decoder.reset();
        extension.reset();
        frame.reset();
    }

    // The next frame, or null at the end (`ended`) or after a failure (the state's status).
    const AVFrame* next(OutputState& s) {
        if (extension) return next_from_extension(s);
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
    const AVFrame* next_from_extension(OutputState& s) {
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
        const std::int64_t pts = s.packet->pts != AV_NOPTS_VALUE ? s.packet->pts : s.packet->dts;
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
};

Time frame_time(const AVFrame& f, AVRational tb) {
    return detail::stream_time(f.pts != AV_NOPTS_VALUE ? f.pts : f.best_effort_timestamp, tb);
}

// The matrix RGB pictures are converted with for a YCbCr output: the one the track names, else
// the one readers assume for an untagged picture of the output's size.
int target_matrix(const std::optional<std::string>& text, int width, int height) {
    const int named = detail::matrix_code(text);
    return named != AVCOL_SPC_UNSPECIFIED ? named : detail::untagged_matrix(width, height);
}

struct VideoTrackState : OutputState {
    Track track;
    VideoOutputSettings settings;
    VideoFrames frames;
    detail::FrameConverter converter;

    Result<void> start(const Asset& asset) override {
        if (auto ok = open(asset, track); !ok) return ok;
        seek_to_range();
        return frames.open(*this, track);
    }
    void release() override {
        frames.release();
        OutputState::release();
    }
    std::unique_ptr<SampleBuffer> next() override {
        if (status != ReaderStatus::reading) return nullptr;
        const AVFrame* f = frames.next(*this);
        if (!f) {
            if (frames.ended) complete();
            return nullptr;
        }
        if (past_range(frame_time(*f, time_base))) {
            complete();
            return nullptr;
        }
        const int target = target_matrix(track.format_descriptions.empty()
                                             ? std::nullopt
                                             : track.format_descriptions[0].extensions.ycbcr_matrix,
                                         f->width, f->height);
        auto image = converter.convert(*f, settings.pixel_format, frames.hints, target);
        if (!image) {
            fail(image.error());
            return nullptr;
        }
        auto sample = std::make_unique<SampleBuffer>();
        sample->presentation_time = frame_time(*f, time_base);
        if (f->pkt_duration > 0) sample->duration = detail::stream_time(f->pkt_duration, time_base);
        sample->image_buffer = std::move(*image);
        return sample;
    }
};

struct AudioTrackState : OutputState {
    Track track;
    std::optional<AudioOutputSettings> settings;
    std::shared_ptr<const FormatDescription> description;
    detail::CodecContext decoder;
    detail::Frame frame;
    std::unique_ptr<SwrContext, SwrFreer> resampler;
    bool draining = false;
    bool flushed = false;
    std::int64_t next_pts = AV_NOPTS_VALUE;  // in output samples

    Result<void> start(const Asset& asset) override {
        if (auto ok = open(asset, track); !ok) return ok;
        seek_to_range();
        if (!track.format_descriptions.empty()) {
            description = std::make_shared<const FormatDescription>(track.format_descriptions[0]);
        }
        if (!settings) return {};
        if (settings->channels < 1 || settings->channels > 64 || !(settings->sample_rate >= 1000 && settings->sample_rate <= 768000)) {
            return std::unexpected(make_error(operation_not_allowed, "Cannot decode the audio: invalid output settings"));
        }
        AVStream* st = input->streams[stream_index];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) return std::unexpected(make_error(decoder_not_found, "Cannot decode the audio: no decoder for its format"));
        decoder.reset(avcodec_alloc_context3(codec));
        if (!decoder || avcodec_parameters_to_context(decoder.get(), st->codecpar) < 0) {
            return std::unexpected(make_error(decoder_not_found, "Cannot decode the audio: the decoder could not be set up"));
        }
        decoder->pkt_timebase = st->time_base;
        const int rc = avcodec_open2(decoder.get(), codec, nullptr);
        if (rc < 0) return std::unexpected(make_error(decoder_not_found, "Cannot decode the audio: " + detail::ffmpeg_error_text(rc)));
        frame.reset(av_frame_alloc());
        if (!frame) return std::unexpected(make_error(unknown_error, "Cannot read the movie: out of memory"));
        return {};
    }
    void release() override {
        decoder.reset();
        frame.reset();
        resampler.reset();
        OutputState::release();
    }

    std::unique_ptr<SampleBuffer> next() override {
        if (status != ReaderStatus::reading) return nullptr;
        auto sample = settings ? next_decoded() : next_packet();
        if (sample && past_range(sample->presentation_time)) {
            complete();
            return nullptr;
        }
        return sample;
    }

    std::unique_ptr<SampleBuffer> next_packet() {
        const int rc = read_packet();
        if (rc == AVERROR_EOF) {
            complete();
            return nullptr;
        }
        if (rc < 0) {
            fail(read_error(rc));
            return nullptr;
        }
        auto sample = std::make_unique<SampleBuffer>();
        // Priming packets before the edit's start are kept with their negative times: the
        // decoder needs them for the first frames of sound.
        sample->presentation_time = detail::stream_time(packet->pts, time_base);
        sample->decode_time = detail::stream_time(packet->dts, time_base);
        sample->duration = detail::stream_time(packet->duration, time_base);
        sample->sync = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        sample->data.assign(packet->data, packet->data + packet->size);
        sample->format_description = description;
        av_packet_unref(packet.get());
        return sample;
    }

    Result<void> prepare_resampler(const AVFrame& f) {
        if (resampler) return {};
        AVChannelLayout out_layout;
        av_channel_layout_default(&out_layout, int(settings->channels));
        AVChannelLayout in_layout;
        if (av_channel_layout_copy(&in_layout, &f.ch_layout) < 0 || in_layout.nb_channels <= 0) {
            av_channel_layout_default(&in_layout, std::max(decoder->ch_layout.nb_channels, 1));
        }
        SwrContext* raw = nullptr;
        int rc = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, int(settings->sample_rate), &in_layout,
                                     AVSampleFormat(f.format), f.sample_rate, 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        av_channel_layout_uninit(&out_layout);
        resampler.reset(raw);
        if (rc < 0 || !resampler || swr_init(resampler.get()) < 0) {
            return std::unexpected(make_error(decode_failed, "Cannot decode the audio: no conversion to the output format"));
        }
        return {};
    }

    std::unique_ptr<SampleBuffer> converted(const AVFrame* f) {
        const int in_samples = f ? f->nb_samples : 0;
        const int capacity = swr_get_out_samples(resampler.get(), in_samples);
        if (capacity < 0) {
            fail(make_error(decode_failed, "Cannot decode the audio: the samples could not be converted"));
            return nullptr;
        }
        auto sample = std::make_unique<SampleBuffer>();
        const std::size_t frame_bytes = std::size_t(settings->channels) * sizeof(float);
        sample->data.resize(std::size_t(capacity) * frame_bytes);
        std::uint8_t* out[] = {sample->data.data()};
        const int made = swr_convert(resampler.get(), out, capacity, f ? const_cast<const std::uint8_t**>(f->extended_data) : nullptr,
                                     in_samples);
        if (made < 0) {
            fail(make_error(decode_failed, "Cannot decode the audio: the samples could not be converted"));
            return nullptr;
        }
        sample->data.resize(std::size_t(made) * frame_bytes);
        sample->frame_count = made;
        const std::int32_t rate = std::int32_t(settings->sample_rate);
        if (next_pts == AV_NOPTS_VALUE) {
            next_pts = f && f->pts != AV_NOPTS_VALUE ? av_rescale_q(f->pts, time_base, AVRational{1, rate}) : 0;
        }
        sample->presentation_time = Time::make(next_pts, rate);
        sample->duration = Time::make(made, rate);
        next_pts += made;
        return sample;
    }

    std::unique_ptr<SampleBuffer> next_decoded() {
        for (;;) {
            int rc = avcodec_receive_frame(decoder.get(), frame.get());
            if (rc == 0) {
                if (auto ok = prepare_resampler(*frame); !ok) {
                    fail(ok.error());
                    return nullptr;
                }
                auto sample = converted(frame.get());
                av_frame_unref(frame.get());
                if (!sample) return nullptr;
                if (sample->frame_count == 0) continue;
                return sample;
            }
            if (rc == AVERROR_EOF) {
                if (resampler && !flushed) {
                    flushed = true;
                    auto sample = converted(nullptr);
                    if (sample && sample->frame_count > 0) return sample;
                    if (!sample) return nullptr;
                }
                complete();
                return nullptr;
            }
            if (rc != AVERROR(EAGAIN)) {
                fail(make_error(decode_failed, "Cannot decode the audio: " + detail::ffmpeg_error_text(rc)));
                return nullptr;
            }
            rc = read_packet();
            if (rc == AVERROR_EOF) {
                draining = true;
                rc = avcodec_send_packet(decoder.get(), nullptr);
            } else if (rc < 0) {
                fail(read_error(rc));
                return nullptr;
            } else {
                rc = avcodec_send_packet(decoder.get(), packet.get());
                av_packet_unref(packet.get());
            }
            if (rc < 0 && rc != AVERROR_EOF) {
                fail(make_error(decode_failed, "Cannot decode the audio: " + detail::ffmpeg_error_text(rc)));
                return nullptr;
            }
        }
    }
};

// The system's own compositor: the layer's picture over the background, flattened.
class BuiltInCompositor final : public VideoCompositing {
public:
    std::vector<FourCC> source_pixel_formats() const override { return {pixel_format::rgba64_le}; }
    FourCC required_render_pixel_format() const override { return pixel_format::rgba64_le; }
    void start_request(CompositionRequest& request) override {
        const CompositionInstruction* instruction = request.video_composition_instruction();
        if (!instruction || instruction->layer_instructions.empty()) {
            request.finish_with_error(make_error(unknown_error, "Cannot compose the video: no instruction"));
            return;
        }
        const LayerInstruction& layer = instruction->layer_instructions.front();
        auto source = request.source_frame_by_track_id(layer.track_id);
        auto destination = request.render_context()->new_pixel_buffer();
        if (!source || !destination) {
            request.finish_with_error(make_error(unknown_error, "Cannot compose the video: no frame"));
            return;
        }
        const double hs = source->height(), hd = destination->height();
        const AffineTransform t =
            concatenate(concatenate(AffineTransform{1, 0, 0, -1, 0, hs}, layer.start_transform), AffineTransform{1, 0, 0, -1, 0, hd});
        if (auto ok = render_transformed_image(*source, t, *destination); !ok) {
            request.finish_with_error(ok.error());
            return;
        }
        const float grey = float(std::clamp(instruction->background_grey, 0.0, 1.0));
        const std::uint16_t background = std::uint16_t(std::lround(grey * 65535.0f));
        for (int y = 0; y < destination->height(); ++y) {
            auto* row = reinterpret_cast<std::uint8_t*>(destination->writable_data() + std::size_t(y) * destination->bytes_per_row());
            for (int x = 0; x < destination->width(); ++x) {
                std::uint8_t* p = row + std::size_t(x) * 8;
                const std::uint32_t a = std::uint32_t(p[6] | (p[7] << 8));
                for (int c = 0; c < 3; ++c) {
                    const std::uint32_t v = std::uint32_t(p[2 * c] | (p[2 * c + 1] << 8));
                    const std::uint32_t mixed = (v * a + std::uint32_t(background) * (65535 - a) + 32767) / 65535;
                    p[2 * c] = std::uint8_t(mixed);
                    p[2 * c + 1] = std::uint8_t(mixed >> 8);
                }
                p[6] = p[7] = 0xff;
            }
        }
        request.finish_with_composed_video_frame(std::move(destination));
    }
};

struct CompositionState : OutputState {
    Track track;
    VideoOutputSettings settings;
    std::shared_ptr<const VideoComposition> composition;
    std::shared_ptr<VideoCompositing> compositor;
    std::unique_ptr<RenderContext> context;
    VideoFrames frames;
    detail::FrameConverter source_converter;
    detail::FrameConverter output_converter;
    FourCC source_format = pixel_format::rgba64_le;
    std::shared_ptr<PixelBuffer> current, pending;
    double current_time = 0, pending_time = 0;
    bool source_ended = false;
    std::int64_t index = 0;
    double end_seconds = 0;

    Result<void> start(const Asset& asset) override {
        const VideoComposition& c = *composition;
        if (c.render_size.width < 1 || c.render_size.height < 1 || c.render_size.width > 16384 ||
            c.render_size.height > 16384 || !c.frame_duration.is_numeric() || c.frame_duration.value <= 0 ||
            c.instructions.empty()) {
            return std::unexpected(make_error(operation_not_allowed, "Cannot compose the video: invalid video composition"));
        }
        for (const auto& instruction : c.instructions) {
            const double end = instruction.time_range.start.seconds() + instruction.time_range.duration.seconds();
            if (std::isfinite(end)) end_seconds = std::max(end_seconds, end);
        }
        compositor = c.custom_compositor ? c.custom_compositor() : std::make_shared<BuiltInCompositor>();
        if (!compositor) return std::unexpected(make_error(operation_not_allowed, "Cannot compose the video: no compositor"));
        source_format = 0;
        for (FourCC f : compositor->source_pixel_formats()) {
            if (f == pixel_format::rgba_half || f == pixel_format::rgba64_le || f == pixel_format::bgra) {
                source_format = f;
                break;
            }
        }
        const FourCC render_format = compositor->required_render_pixel_format();
        if (source_format == 0 || !is_supported_pixel_format(render_format)) {
            return std::unexpected(make_error(operation_not_allowed, "Cannot compose the video: unsupported compositor formats"));
        }
        context = std::make_unique<RenderContext>(c.render_size, render_format);
        compositor->render_context_changed(*context);
        if (auto ok = open(asset, track); !ok) return ok;
        return frames.open(*this, track);
    }
    void release() override {
        frames.release();
        current.reset();
        pending.reset();
        OutputState::release();
    }

    // Reads the next source frame into `pending`; false at the end or after a failure.
    bool fetch() {
        const AVFrame* f = frames.next(*this);
        if (!f) {
            source_ended = frames.ended;
            return false;
        }
        auto image = source_converter.convert(*f, source_format, frames.hints);
        if (!image) {
            fail(image.error());
            return false;
        }
        pending = std::move(*image);
        pending_time = frame_time(*f, time_base).seconds();
        if (!std::isfinite(pending_time)) pending_time = current ? current_time : 0;
        return true;
    }

    std::unique_ptr<SampleBuffer> next() override {
        if (status != ReaderStatus::reading) return nullptr;
        const Time t = Time::make(composition->frame_duration.value * index, composition->frame_duration.timescale);
        const double seconds = t.seconds();
        if (!(seconds < end_seconds)) {
            complete();
            return nullptr;
        }
        if (!current) {
            if (!fetch()) {
                if (status == ReaderStatus::reading) fail(decode_error("the source holds no video frame"));
                return nullptr;
            }
            current = std::move(pending);
            current_time = pending_time;
            if (!fetch() && status != ReaderStatus::reading) return nullptr;
        }
        // The frame on screen at t is the last one that starts at or before it.
        while (pending && pending_time <= seconds + 1e-9) {
            current = std::move(pending);
            current_time = pending_time;
            if (!fetch() && status != ReaderStatus::reading) return nullptr;
        }
        const CompositionInstruction* instruction = nullptr;
        for (const auto& candidate : composition->instructions) {
            const double start = candidate.time_range.start.seconds();
            const double end = start + candidate.time_range.duration.seconds();
            if (seconds >= start && seconds < end) instruction = &candidate;
        }
        CompositionRequest request(t, instruction, context.get(), track.track_id, current);
        compositor->start_request(request);
        if (request.error() || !request.composed_frame()) {
            fail(request.error() ? *request.error()
                                 : make_error(unknown_error, "Cannot compose the video: the compositor returned no frame"));
            return nullptr;
        }
        auto composed = request.composed_frame();
        std::shared_ptr<PixelBuffer> wide = composed;
        if (composed->pixel_format() == pixel_format::rgba_half) {
            wide = widened(*composed);
            if (!wide) {
                fail(decode_error("no buffer for the composed frame"));
                return nullptr;
            }
        }
        std::shared_ptr<PixelBuffer> image = wide;
        if (wide->pixel_format() != settings.pixel_format) {
            detail::Frame view = detail::frame_view(wide);
            if (!view) {
                fail(decode_error("the composed frame cannot be converted"));
                return nullptr;
            }
            auto converted = output_converter.convert(*view, settings.pixel_format, {},
                                                      target_matrix(composition->ycbcr_matrix, view->width, view->height));
            if (!converted) {
                fail(converted.error());
                return nullptr;
            }
            image = std::move(*converted);
        }
        auto sample = std::make_unique<SampleBuffer>();
        sample->presentation_time = t;
        sample->duration = composition->frame_duration;
        sample->image_buffer = std::move(image);
        ++index;
        return sample;
    }
};

bool has_stream(const Asset& asset, const Track& track) {
    for (const Track& t : asset.tracks()) {
        if (t.stream_index == track.stream_index) return true;
    }
    return false;
}

}  // namespace

ReaderOutput::~ReaderOutput() = default;

std::unique_ptr<SampleBuffer> ReaderOutput::copy_next_sample_buffer() {
    if (!state_) return nullptr;
    return state_->next();
}

TrackOutput::TrackOutput(const Track& track, VideoOutputSettings settings)
    : ReaderOutput(track.media_type), track_(track), settings_(settings) {}

AudioTrackOutput::AudioTrackOutput(const Track& track, std::optional<AudioOutputSettings> settings)
    : ReaderOutput(track.media_type), track_(track), settings_(settings) {}

VideoCompositionOutput::VideoCompositionOutput(const Track& track, VideoOutputSettings settings,
                                               std::shared_ptr<const VideoComposition> composition)
    : ReaderOutput(track.media_type), track_(track), settings_(settings), composition_(std::move(composition)) {}

Result<std::unique_ptr<AssetReader>> AssetReader::create(std::shared_ptr<const Asset> asset) {
    if (!asset) return std::unexpected(make_error(operation_not_allowed, "Cannot read the movie: the reader has no output"));
    if (asset->load_error()) return std::unexpected(*asset->load_error());
    std::unique_ptr<AssetReader> reader(new AssetReader());
    reader->asset_ = std::move(asset);
    return reader;
}

AssetReader::~AssetReader() {
    for (auto& output : outputs_) {
        if (output->state_) output->state_->release();
    }
}

bool AssetReader::can_add_output(const ReaderOutput& output) const {
    if (started_ || cancelled_ || error_ || output.state_) return false;
    for (const auto& o : outputs_) {
        if (o.get() == &output) return false;
    }
    if (auto* video = dynamic_cast<const TrackOutput*>(&output)) {
        return video->track().media_type == MediaType::video && is_supported_pixel_format(video->settings().pixel_format) &&
               video->settings().pixel_format != pixel_format::rgba_half && has_stream(*asset_, video->track());
    }
    if (auto* audio = dynamic_cast<const AudioTrackOutput*>(&output)) {
        return audio->track().media_type == MediaType::audio && has_stream(*asset_, audio->track());
    }
    if (auto* composed = dynamic_cast<const VideoCompositionOutput*>(&output)) {
        return composed->track().media_type == MediaType::video && composed->composition() &&
               is_supported_pixel_format(composed->settings().pixel_format) &&
               composed->settings().pixel_format != pixel_format::rgba_half && has_stream(*asset_, composed->track());
    }
    return false;
}

void AssetReader::add_output(std::shared_ptr<ReaderOutput> output) {
    if (!output || !can_add_output(*output)) return;
    outputs_.push_back(std::move(output));
}

void AssetReader::set_time_range(TimeRange range) {
    if (!started_) time_range_ = range;
}

bool AssetReader::start_reading() {
    if (started_ || cancelled_ || error_) return false;
    started_ = true;
    if (outputs_.empty()) {
        error_ = make_error(operation_not_allowed, "Cannot read the movie: the reader has no output");
        return false;
    }
    for (auto& output : outputs_) {
        std::shared_ptr<OutputState> state;
        if (auto* video = dynamic_cast<TrackOutput*>(output.get())) {
            auto s = std::make_shared<VideoTrackState>();
            s->track = video->track();
            s->settings = video->settings();
            state = s;
        } else if (auto* audio = dynamic_cast<AudioTrackOutput*>(output.get())) {
            auto s = std::make_shared<AudioTrackState>();
            s->track = audio->track();
            s->settings = audio->settings();
            state = s;
        } else if (auto* composed = dynamic_cast<VideoCompositionOutput*>(output.get())) {
            auto s = std::make_shared<CompositionState>();
            s->track = composed->track();
            s->settings = composed->settings();
            s->composition = composed->composition();
            state = s;
        }
        output->state_ = state;
        state->range = time_range_;
        if (auto ok = state->start(*asset_); !ok) {
            state->fail(ok.error());
            return false;
        }
        state->status = ReaderStatus::reading;
    }
    return true;
}

void AssetReader::cancel_reading() {
    if (cancelled_) return;
    const ReaderStatus now = status();
    if (now != ReaderStatus::reading && now != ReaderStatus::unknown) return;
    cancelled_ = true;
    for (auto& output : outputs_) {
        if (output->state_) {
            output->state_->release();
            output->state_->status = ReaderStatus::cancelled;
        }
    }
}

ReaderStatus AssetReader::status() const {
    if (cancelled_) return ReaderStatus::cancelled;
    if (error_) return ReaderStatus::failed;
    if (!started_) return ReaderStatus::unknown;
    bool all_done = true;
    for (const auto& output : outputs_) {
        if (!output->state_) return ReaderStatus::failed;
        if (output->state_->status == ReaderStatus::failed) return ReaderStatus::failed;
        if (output->state_->status != ReaderStatus::completed) all_done = false;
    }
    return all_done ? ReaderStatus::completed : ReaderStatus::reading;
}

const std::optional<Error>& AssetReader::error() const {
    if (error_) return error_;
    for (const auto& output : outputs_) {
        if (output->state_ && output->state_->error) return output->state_->error;
    }
    return error_;
}

}  // namespace av
