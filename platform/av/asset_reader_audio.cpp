/*
 * Supplies the samples of one audio track to an AudioTrackOutput, either as the compressed packets
 * themselves or, when output settings are given, decoded by FFmpeg and converted by libswresample
 * to interleaved float at the requested rate and channel count. start opens the track through the
 * shared OutputState and, when decoding, the decoder. next then pulls packets through
 * read_whole_packet in either mode. Decoded buffers are timed by counting output samples from the
 * first frame's time, so consecutive buffers abut exactly; only after a move of the movie's clock
 * is the count realigned to the frames' own times.
 */
#include "platform/av/asset_reader_output.hpp"
#include "platform/av/sample_checks.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace av::detail {

namespace {

struct AudioTrackState : OutputState {
    Track track;
    std::optional<AudioOutputSettings> settings;
    std::shared_ptr<const FormatDescription> description;
    detail::CodecContext decoder;
    detail::Frame frame;
    detail::Resampler resampler;
    detail::CutTails tails;
    bool flushed = false;
    // Position of the next decoded sample on the output clock, in output sample frames; unset
    // until the first converted frame fixes it.
    std::int64_t next_pts = AV_NOPTS_VALUE;  // in output samples
    // The movie's clock moves seen so far; after one, the sound takes its place on the clock again.
    int moves_seen = 0;
    // Set when a clock move is seen and cleared by the first later frame that has a pts, which
    // realigns next_pts.
    bool replace = false;

    // Pass-through needs only the opened stream and its description; the settings check, decoder
    // and frame are for decoding alone.
    Result<void> start(const Asset& asset) override {
        if (auto ok = open(asset, track); !ok) return ok;
        if (!tails.watch(stream_index)) return std::unexpected(make_error(unknown_error, "Cannot read the movie: out of memory"));
        seek_to_range();
        if (!track.format_descriptions.empty()) {
            description = std::make_shared<const FormatDescription>(track.format_descriptions[0]);
        }
        if (!settings) return {};
        // Written as a negated range test so that a NaN sample rate is rejected as well.
        if (settings->channels < 1 || settings->channels > 64 || !(settings->sample_rate >= 1000 && settings->sample_rate <= 768000)) {
            return std::unexpected(make_error(operation_not_allowed, "Cannot decode the audio: invalid output settings"));
        }
        auto opened = open_decoder(*input->streams[stream_index], "audio");
        if (!opened) return std::unexpected(opened.error());
        decoder = std::move(*opened);
        frame.reset(av_frame_alloc());
        if (!frame) return std::unexpected(make_error(unknown_error, "Cannot read the movie: out of memory"));
        return {};
    }
    void release() override {
        decoder.reset();
        frame.reset();
        resampler.reset();
        tails = {};
        OutputState::release();
    }

    // The track's next sample into `packet`: 0, AVERROR_EOF or another error. A last sample that
    // the end of the file cut short ends the track, in both modes alike.
    int read_whole_packet() {
        // Packets held by tails come out first; a freshly read packet is returned only when
        // tails.take hands it back, otherwise reading goes on, and a read error returns before
        // take is consulted.
        for (;;) {
            if (tails.next(*packet)) return 0;
            const int rc = read_packet();
            if (rc < 0 || tails.take(*input->streams[stream_index], *packet)) return rc;
        }
    }

    std::unique_ptr<SampleBuffer> next() override {
        if (status != ReaderStatus::reading) return nullptr;
        auto sample = settings ? next_decoded() : next_packet();
        // A sample starting past the range ends the track and is dropped, in both modes alike.
        if (sample && past_range(sample->presentation_time)) {
            complete();
            return nullptr;
        }
        return sample;
    }

    std::unique_ptr<SampleBuffer> next_packet() {
        const int rc = read_whole_packet();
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
        sample->presentation_time = asset_time(stamps.next(packet->pts, packet->dts, packet->duration));
        sample->decode_time = asset_time(packet->dts);
        sample->duration = detail::stream_time(packet->duration, time_base);
        sample->sync = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        sample->data.assign(packet->data, packet->data + packet->size);
        sample->format_description = description;
        // Unreferenced after the copy so the shared packet can be filled again by the next read.
        av_packet_unref(packet.get());
        return sample;
    }

    Result<void> prepare_resampler(const AVFrame& f) {
        // Built once from the first decoded frame; its input layout, format and rate then serve
        // every later frame.
        if (resampler) return {};
        // Zeroed first: av_channel_layout_copy frees what its destination holds, and a default
        // layout of an unnamed channel count fills in only the order and the count.
        AVChannelLayout out_layout{};
        av_channel_layout_default(&out_layout, int(settings->channels));
        AVChannelLayout in_layout{};
        // A frame with no usable layout falls back to the default layout of the decoder's channel
        // count, at least one channel.
        if (av_channel_layout_copy(&in_layout, &f.ch_layout) < 0 || in_layout.nb_channels <= 0) {
            av_channel_layout_default(&in_layout, std::max(decoder->ch_layout.nb_channels, 1));
        }
        SwrContext* raw = nullptr;
        int rc = swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_FLT, int(settings->sample_rate), &in_layout,
                                     AVSampleFormat(f.format), f.sample_rate, 0, nullptr);
        // Both layouts are released here, whatever the allocation returned.
        av_channel_layout_uninit(&in_layout);
        av_channel_layout_uninit(&out_layout);
        // Taken into the handle even when allocation reported failure, so anything allocated is
        // freed by it.
        resampler.reset(raw);
        if (rc < 0 || !resampler || swr_init(resampler.get()) < 0) {
            return std::unexpected(make_error(decode_failed, "Cannot decode the audio: no conversion to the output format"));
        }
        return {};
    }

    std::unique_ptr<SampleBuffer> converted(const AVFrame* f) {
        // A null frame drains what the resampler still buffers, as at the end of the stream.
        const int in_samples = f ? f->nb_samples : 0;
        // An upper bound for this input that sizes the buffer; the count actually made trims it
        // below.
        const int capacity = swr_get_out_samples(resampler.get(), in_samples);
        if (capacity < 0) {
            fail(make_error(decode_failed, "Cannot decode the audio: the samples could not be converted"));
            return nullptr;
        }
        auto sample = std::make_unique<SampleBuffer>();
        const std::size_t frame_bytes = std::size_t(settings->channels) * sizeof(float);
        sample->data.resize(std::size_t(capacity) * frame_bytes);
        // One plane suffices because the output is interleaved.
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
        // The first buffer fixes the clock: a frame at 1.5 s with 48000 Hz output gives next_pts
        // 72000, and without a numeric time the count starts at 0.
        if (next_pts == AV_NOPTS_VALUE) {
            const Time first = f ? asset_time(stamps.next(f->pts, f->best_effort_timestamp, 0)) : Time::invalid();
            next_pts = first.is_numeric() ? av_rescale_q(first.value, AVRational{1, first.timescale}, AVRational{1, rate}) : 0;
        } else if (replace && f && f->pts != AV_NOPTS_VALUE) {
            replace = false;
            replaced(*sample, asset_time(f->pts), rate, frame_bytes);
        }
        // Each buffer starts where the previous one ended, whatever the frames' own pts say.
        sample->presentation_time = Time::make(next_pts, rate);
        sample->duration = Time::make(sample->frame_count, rate);
        next_pts += sample->frame_count;
        return sample;
    }

    // Where the clock moved, the sound goes on where its own times place it against the pictures:
    // what it holds before the end of the sound already there is left out, and a gap before it
    // (of a second at most) is filled with silence.
    void replaced(SampleBuffer& sample, Time at, std::int32_t rate, std::size_t frame_bytes) {
        // A time that cannot be placed leaves the count as it is.
        if (!at.is_numeric()) return;
        const std::int64_t want = av_rescale_q(at.value, AVRational{1, at.timescale}, AVRational{1, rate});
        // Overlap is cut from the front, at most the whole buffer: with next_pts 96000 and want
        // 95000, 1000 frames go, and a buffer cut to nothing is skipped by next_decoded.
        if (want < next_pts) {
            const std::int64_t cut = std::min<std::int64_t>(next_pts - want, sample.frame_count);
            sample.data.erase(sample.data.begin(), sample.data.begin() + std::ptrdiff_t(std::size_t(cut) * frame_bytes));
            sample.frame_count -= cut;
        } else if (want > next_pts && want - next_pts <= rate) {
            const std::int64_t gap = want - next_pts;
            sample.data.insert(sample.data.begin(), std::size_t(gap) * frame_bytes, std::uint8_t(0));
            sample.frame_count += gap;
        } else if (want > next_pts) {
            next_pts = want;
        }
    }

    std::unique_ptr<SampleBuffer> next_decoded() {
        for (;;) {
            // Frames already decoded are taken before any packet is read, so a packet is sent only
            // after the decoder asked for input.
            int rc = avcodec_receive_frame(decoder.get(), frame.get());
            if (rc == 0) {
                if (auto ok = prepare_resampler(*frame); !ok) {
                    fail(ok.error());
                    return nullptr;
                }
                auto sample = converted(frame.get());
                av_frame_unref(frame.get());
                if (!sample) return nullptr;
                // Buffers left empty by resampler latency or by a cut are skipped rather than
                // returned.
                if (sample->frame_count == 0) continue;
                return sample;
            }
            if (rc == AVERROR_EOF) {
                // Once the decoder is drained, the resampler is flushed once for what it still
                // holds, and only then does the track complete.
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
            rc = read_whole_packet();
            // At the end of the track's packets a null packet puts the decoder into draining;
            // later receives yield its last frames, then EOF.
            if (rc == AVERROR_EOF) {
                rc = avcodec_send_packet(decoder.get(), nullptr);
            } else if (rc < 0) {
                fail(read_error(rc));
                return nullptr;
            } else {
                // A changed count of clock moves for this stream marks the next frame with a pts
                // for realignment by replaced.
                if (const int moves = clock.moves(stream_index); moves != moves_seen) {
                    moves_seen = moves;
                    replace = true;
                }
                rc = avcodec_send_packet(decoder.get(), packet.get());
                av_packet_unref(packet.get());
            }
            // A send that reports EOF while the decoder drains is not treated as a failure.
            if (rc < 0 && rc != AVERROR_EOF) {
                fail(make_error(decode_failed, "Cannot decode the audio: " + detail::ffmpeg_error_text(rc)));
                return nullptr;
            }
        }
    }
};

}  // namespace

// Only copies the output's track and settings; the stream and decoder are opened later by start.
std::shared_ptr<OutputState> make_audio_track_state(const AudioTrackOutput& output) {
    auto s = std::make_shared<AudioTrackState>();
    s->track = output.track();
    s->settings = output.settings();
    return s;
}

}  // namespace av::detail
