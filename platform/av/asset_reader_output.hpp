#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/av/asset_reader.hpp"
#include "platform/av/decoder_reports.hpp"
#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/professional_decoders.hpp"

// What each kind of reader output shares: its own pass over the movie, and the video decoding
// that track and composition outputs both start from.
namespace av {

// One output's own pass over the movie: its demuxer and, for decoded media, its decoder.
struct OutputState {
    ReaderStatus status = ReaderStatus::unknown;
    std::optional<Error> error;
    detail::InputFormat input;
    detail::Packet packet;
    int stream_index = -1;
    AVRational time_base{0, 1};
    // The asset's clock origin in the stream's time base.
    std::int64_t origin = 0;
    std::optional<TimeRange> range;
    detail::Stamps stamps;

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
        origin = detail::origin_in(asset.clock_origin(), time_base);
        const AVStream& st = *input->streams[stream_index];
        stamps.reset(detail::first_stamp(st, origin), detail::frame_step(st));
        return {};
    }

    // A time stamp of the stream on the asset's timeline.
    Time asset_time(std::int64_t ts) const { return detail::asset_time(ts, time_base, origin); }

    // Starts the stream at the key frame at or before the range's start; a stream that
    // cannot seek is read from its beginning.
    void seek_to_range() {
        if (!range || !range->start.is_numeric() || range->start.value <= 0) return;
        std::int64_t target = av_rescale_q(range->start.value, AVRational{1, range->start.timescale}, time_base);
        if (__builtin_add_overflow(target, origin, &target)) return;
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

namespace detail {

Error decode_error(std::string reason);
Error read_error(int rc);
// A decoded frame's presentation time on the asset's timeline.
Time frame_time(const AVFrame& f, const OutputState& s);
// The matrix RGB pictures are converted with for a YCbCr output: the one the track names, else
// the one readers assume for an untagged picture of the output's size.
int target_matrix(const std::optional<std::string>& text, int width, int height);
// A half-float picture as 16-bit unsigned values, which swscale reads.
std::shared_ptr<PixelBuffer> widened(PixelBuffer& half);

// FFmpeg's decoder for a stream, opened after `tune` has set it up; `what` ("audio", "video")
// names the media in the error texts.
Result<CodecContext> open_decoder(const AVStream& st, const char* what,
                                  const std::function<void(AVCodecContext&, const AVCodec&)>& tune = {});

// Decoded frames of a video stream, through FFmpeg or through a registered extension.
struct VideoFrames {
    // Declared before the decoder, whose threads report into it until they are joined.
    std::unique_ptr<DecoderReports> reports;
    CodecContext decoder;
    std::unique_ptr<ExtensionDecoder> extension;
    Frame frame;
    bool draining = false;
    bool ended = false;
    ColorHints hints;

    Result<void> open(OutputState& s, const Track& track);
    void release();
    // The next frame, or null at the end (`ended`) or after a failure (the state's status).
    const AVFrame* next(OutputState& s);

private:
    const AVFrame* next_from_extension(OutputState& s);
    // Whether the frame just received is damaged, or the decoder reported damage before it.
    bool damaged() const;

    // Whether the decoder's reports count as damage: where its pictures' own flags do not
    // survive its threads.
    bool reports_are_damage = false;
    std::int64_t serial = 0;
};

std::shared_ptr<OutputState> make_video_track_state(const TrackOutput& output);
std::shared_ptr<OutputState> make_audio_track_state(const AudioTrackOutput& output);
std::shared_ptr<OutputState> make_composition_state(const VideoCompositionOutput& output);

}  // namespace detail

}  // namespace av
