#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/av/asset_reader.hpp"
#include "platform/av/cut_ends.hpp"
#include "platform/av/decoder_reports.hpp"
#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/movie_clock.hpp"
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
    // The movie's clock, which every track's packets are read through, so it moves all alike.
    detail::MovieClock clock;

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
        if (auto probed = asset.take_probed_input()) {
            input.reset(probed.release());
        } else {
            auto opened = detail::open_input(asset.path().string());
            if (!opened) return std::unexpected(opened.error());
            input = std::move(*opened);
        }
        if (track.stream_index < 0 || unsigned(track.stream_index) >= input->nb_streams) {
            return std::unexpected(make_error(unknown_error, "Cannot read the movie: the track is missing"));
        }
        clock.reset(*input);
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            if (int(i) != track.stream_index && !clock.watches(int(i))) input->streams[i]->discard = AVDISCARD_ALL;
        }
        packet.reset(av_packet_alloc());
        if (!packet) return std::unexpected(make_error(unknown_error, "Cannot read the movie: out of memory"));
        stream_index = track.stream_index;
        time_base = input->streams[stream_index]->time_base;
        origin = detail::origin_in(asset.clock_origin(), time_base);
        const AVStream& st = *input->streams[stream_index];
        stamps.reset(detail::first_stamp(st, origin), detail::frame_step(st), detail::clock_rule(*input, st));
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
        clock.reset(*input);
    }
    // True for a sample at or after the range's end.
    bool past_range(const Time& at) const {
        if (!range || !range->duration.is_numeric() || !range->start.is_numeric() || !at.is_numeric()) return false;
        return at.seconds() >= range->start.seconds() + range->duration.seconds();
    }

    // The next packet of the stream into `packet`: 0, AVERROR_EOF or another error.
    int read_packet() {
        for (;;) {
            const int rc = clock.read(*input, *packet);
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

// Pictures converted at the track's size: one of another size (a stream that changes its size
// part-way, as broadcasts, adaptive recordings and recordings joined end to end do) is scaled to
// fill it, as a player shows it, rather than left at its own size in a corner or refused.
class TrackSizedFrames {
public:
    // `f` at `size` (its own where that names none) in `format`.
    Result<std::shared_ptr<PixelBuffer>> convert(const AVFrame& f, Dimensions size, FourCC format, const ColorHints& hints,
                                                 int target_matrix = AVCOL_SPC_BT709);

private:
    FrameConverter converter_, fit_converter_, fitted_converter_;
    ImageContext fit_context_;
};

// FFmpeg's decoder for a stream, opened after `tune` has set it up; `what` ("audio", "video")
// names the media in the error texts.
Result<CodecContext> open_decoder(const AVStream& st, const char* what,
                                  const std::function<void(AVCodecContext&, const AVCodec&)>& tune = {});

// Sets up a video decoder about to be opened as the readers decode: its threads, and how it
// tells damage. True where its reports are the sign of damage (DecoderReports), rather than its
// errors and its pictures' flags.
bool set_up_video_decoder(AVCodecContext& context, const AVCodec& codec);

// Decoded frames of a video stream, through FFmpeg or through a registered extension.
//
// Damage fails the output, except where it lies in the stream's last packet and the file ends
// right after it: a recording cut off by the file's end. That picture, and any the decoder
// shows after it or after a picture the cut left out, are dropped, and the stream ends there.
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
    enum class Verdict { deliver, end, failed };
    // Damage shown so far: none, only the last packet's (the file's end cut it), or inside.
    enum class Damage { none, cut, inside };

    // The next frame as the decoder gives it, into `frame`, judged but not yet stamped.
    const AVFrame* decoded(OutputState& s);
    const AVFrame* next_from_extension(OutputState& s);
    // The next packet to decode into the state's packet: 0, AVERROR_EOF or a read error.
    int take_packet(OutputState& s);
    Damage damage() const;
    // Damage the reader sees for itself (an error code, a flagged picture, a short sample):
    // true when it is the cut, else the output fails with `error`.
    bool cut_explains(OutputState& s, Error error);
    // An error code the decoder returned: true where it is no damage, else the output fails.
    bool error_explained(OutputState& s, int rc);
    // What becomes of the frame just received.
    Verdict judge(OutputState& s);
    // Moves the frame just judged to where it belongs in a container that counts frames.
    void undelay(const OutputState& s);
    std::int64_t first_after_gap(const OutputState& s) const;
    bool in_cut_tail(OutputState& s);
    // Reads packets ahead until `count` wait or the stream ended; whether `count` wait.
    bool read_ahead(OutputState& s, std::size_t count);

    // Whether the decoder's reports count as damage: where its pictures' own flags do not
    // survive its threads.
    bool reports_are_damage = false;
    // Whether the demuxer flags a sample for a jump of its packet counter alone (MPEG-TS).
    bool counter_flags = false;
    // How far FFmpeg times the pictures of a container that counts frames after where they
    // belong (undelay; AV_NOPTS_VALUE until the first picture), the first sample's time, and the
    // earliest place of the next picture.
    std::int64_t delay = AV_NOPTS_VALUE;
    std::int64_t first_decode_time = AV_NOPTS_VALUE;
    std::int64_t next_place = AV_NOPTS_VALUE;
    // Such a decoder has shown its first picture, decoded from packet `start_packet`.
    bool started = false;
    std::int64_t start_packet = 0;
    // Packets read ahead (one, so the stream's last packet is known as it goes in), and how
    // reading ended after them: 0 while it has not.
    std::deque<Packet> ahead;
    int ahead_end = 0;
    std::int64_t serial = 0;
    // The demuxer has read the file to its end.
    bool file_read = false;
    // Set once the last packet has gone in and nothing followed it before the file's end.
    bool at_file_end = false;
    std::int64_t last_serial = -1;
    std::int64_t last_pts = AV_NOPTS_VALUE;
    // Damage the reader saw for itself, which names no packet.
    bool seen_damage = false;
    // The times of the latest packets, and where the file's end left a gap in them.
    RecentTimes recent_pts;
    std::int64_t gap_pts = AV_NOPTS_VALUE;
    // A frame decoded before its turn, to tell where an out-of-line one before it belongs.
    Frame frame_ahead;
    bool has_frame_ahead = false;
};

std::shared_ptr<OutputState> make_video_track_state(const TrackOutput& output);
std::shared_ptr<OutputState> make_audio_track_state(const AudioTrackOutput& output);
std::shared_ptr<OutputState> make_composition_state(const VideoCompositionOutput& output);

}  // namespace detail

}  // namespace av
