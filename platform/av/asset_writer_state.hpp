#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/asset_writer.hpp"
#include "platform/av/ffmpeg_support.hpp"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}

// The writer's muxer and each input's encoder; video and audio encoding live in their own files.
namespace av {

namespace detail {

struct FifoFreer {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

Error write_error(const std::string& reason);
Error encode_error(const std::string& reason);

// Opens a video encoder for the settings; `time_base` is the track's, `frame_rate` the samples'
// own when they carry a duration ({0, 1} when not).
Result<CodecContext> open_video_encoder(const VideoSettings& s, bool alpha, AVRational time_base, bool global_header,
                                        AVRational frame_rate);
Result<CodecContext> open_audio_encoder(const AudioSettings& s, bool global_header);
bool has_video_encoder(FourCC codec);
// FFmpeg's ProRes encoder codes a 4:2:2 picture's chroma only as far as its width's even part
// reaches: at an odd width the last column takes the chroma of the one before it, and at a width
// of 16n + 1, where that column has a macroblock of its own, none at all (it reads back green).
// Such a picture is coded one column wider, in as many macroblocks, and its frame headers name
// the width asked for.
bool codes_extra_column(const VideoSettings& s);
bool has_audio_encoder(const AudioSettings& s);

// Decode times of a video encoder's packets, which come in decode order. The encoder's own value
// stands where the stream's order explains it: set, not above the packet's presentation time,
// later than the previous one and not earlier than the reorder delay allows. Otherwise, and for
// a stream that ends before the encoder could know its reorder span (libx265 leaves the value
// unset there), it is derived as libx264 and libx265 derive it: the k-th presentation time less
// the reorder span for the first `reorder_delay` packets, then the presentation time
// `reorder_delay` places back.
class DecodeTimes {
public:
    explicit DecodeTimes(int reorder_delay = 0) : delay_(reorder_delay) {}
    // Each picture sent to the encoder, in presentation order.
    void presented(std::int64_t pts);
    // The next packet's decode time; `frame_step` spans the reorder delay when the stream is
    // shorter than it.
    Result<std::int64_t> next(std::int64_t encoder_dts, std::int64_t pts, std::int64_t frame_step);

private:
    int delay_ = 0;
    std::deque<std::int64_t> sent_;  // presentation times from the (timed − delay)-th on
    std::int64_t dropped_ = 0;       // presentation times no longer needed
    std::int64_t first_ = 0;
    std::optional<std::int64_t> span_;  // from the first presentation time to the delay-th
    bool span_assumed_ = false;         // the stream ended before that picture: `delay` frame steps
    std::int64_t timed_ = 0;
    std::optional<std::int64_t> last_;
};

}  // namespace detail

struct WriterState {
    std::mutex mutex;
    std::atomic<WriterStatus> status = WriterStatus::unknown;
    std::optional<Error> error;
    detail::OutputFormat output;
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
    detail::DecodeTimes decode_times;
    // The encoder codes one column more than the movie shows (codes_extra_column).
    bool extra_column = false;
    // Audio encoding
    detail::Resampler resampler;
    std::unique_ptr<AVAudioFifo, detail::FifoFreer> fifo;
    std::int64_t next_audio_pts = AV_NOPTS_VALUE;


    Result<void> drain();
    Result<void> send(AVFrame* frame);
    Result<void> flush();
    std::int64_t to_track_time(Time t) const;

    Result<void> configure_video_encoder(const SampleBuffer& first);
    Result<void> append_video(const SampleBuffer& sample);

    Result<void> configure_audio();
    Result<void> encode_fifo(bool flush);
    Result<void> append_audio(const SampleBuffer& sample);
};

}  // namespace av
