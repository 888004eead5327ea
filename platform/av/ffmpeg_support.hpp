#pragma once

// FFmpeg plumbing shared by the layer's sources; not part of the layer's interface.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/av_error.hpp"
#include "platform/av/pixel_buffer.hpp"

namespace av {

struct CodecConfig {
    AVCodecParameters* parameters = nullptr;
    AVRational time_base{0, 1};
    explicit CodecConfig(const AVCodecParameters& source, AVRational tb) : parameters(avcodec_parameters_alloc()), time_base(tb) {
        if (parameters) avcodec_parameters_copy(parameters, &source);
    }
    ~CodecConfig() { avcodec_parameters_free(&parameters); }
    CodecConfig(const CodecConfig&) = delete;
    CodecConfig& operator=(const CodecConfig&) = delete;
};

}  // namespace av

namespace av::detail {

// FFmpeg writes to standard error by default; our programs keep standard output for JSON
// lines and standard error for the user, so its log stays silent (decoders' reports of damage
// are heard, not printed: DecoderReports).
void silence_ffmpeg_log();

std::string ffmpeg_error_text(int code);

struct FormatCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using InputFormat = std::unique_ptr<AVFormatContext, FormatCloser>;

// An output file's muxer; closing also closes its file.
struct OutputCloser {
    void operator()(AVFormatContext* ctx) const {
        if (ctx->pb) avio_closep(&ctx->pb);
        avformat_free_context(ctx);
    }
};
using OutputFormat = std::unique_ptr<AVFormatContext, OutputCloser>;

struct CodecCloser {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecCloser>;

struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFreer>;

struct SwsFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using Scaler = std::unique_ptr<SwsContext, SwsFreer>;

struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using Resampler = std::unique_ptr<SwrContext, SwrFreer>;

// A converter from one size to another whose rows are shared out among `threads` slices.
// Every output row is computed on its own, so the bytes do not depend on the thread count.
// Null when swscale cannot set it up, with FFmpeg's error code in `failure` when one is given:
// AVERROR(ENOMEM) for want of memory, another code when it cannot convert between the formats.
// `full_range_source`: the source is full-range YCbCr.
Scaler make_scaler(int src_width, int src_height, int dst_width, int dst_height, AVPixelFormat src, AVPixelFormat dst,
                   int flags, int threads, int* failure = nullptr, bool full_range_source = false);
// The same at one size.
inline Scaler make_scaler(int width, int height, AVPixelFormat src, AVPixelFormat dst, int flags, int threads,
                          int* failure = nullptr, bool full_range_source = false) {
    return make_scaler(width, height, width, height, src, dst, flags, threads, failure, full_range_source);
}
// The threads one reader's decoder, and apart from it its converter, may use: every core, at
// most 8. A reader feeds one encoder, and decoding sits on the path of every frame: with half
// the cores a 4K ProRes 4444 source left 4.4 of 8 cores idle behind a Hap encoder, while an
// ASTC encoder that keeps every core busy lost nothing to the wider decode.
int reader_threads();
// Gives a decoder about to be opened the readers' thread budget: slices of one frame for
// intra-only streams that can use them, else FFmpeg's choice (frames in flight, one more than
// the budget's threads).
void share_decoding(AVCodecContext& decoder, const AVCodec& codec);
// Converts a whole refcounted frame into one plane of `dst_format` that the caller owns. Only
// this call spreads the work over the scaler's slices; sws_scale runs on one thread.
bool scale_frame(SwsContext* scaler, const AVFrame& src, AVPixelFormat dst_format, std::uint8_t* dst,
                 int dst_stride);

// Opens a file for reading with its stream parameters probed.
Result<InputFormat> open_input(const std::string& path);

// A source stream's parameters for a muxer, whose samples pass through unchanged: the source's
// tag stays only where the muxer knows it for the same codec. False for want of memory.
bool copy_parameters_for(const AVOutputFormat& format, const AVCodecParameters& source, AVCodecParameters& into);
// Whether a muxer stores such a stream's samples as they are. Knowing a tag for the codec is
// not enough (the QuickTime muxer knows Opus from MP4 but stores it only there), so the muxer
// is set up on trial with the stream, writing nothing.
bool muxer_stores(const AVOutputFormat& format, const AVCodecParameters& source);

// Subtype of a stream: the code its codec has in a QuickTime movie, whatever the container (a
// QuickTime file's own code as it stands); without one, the container's tag when it reads as
// text, else 0.
FourCC stream_subtype(const AVStream& st, bool quicktime);

// The number in one of FFmpeg's colour fields. Decoders store whatever a bitstream says there
// (a ProRes frame header's byte, say), which need not be one of the enumeration's values, so
// the field is read as its bytes and never loaded as the enumeration.
template <class Enum>
int colour_code(const Enum& field) {
    std::underlying_type_t<Enum> value;
    std::memcpy(&value, &field, sizeof value);
    return value > std::underlying_type_t<Enum>(INT32_MAX) ? -1 : int(value);
}

// The platform's texts for colour codes (ISO/IEC 23091-2, as FFmpeg numbers them); nullopt for
// "unspecified", reserved codes and codes no table holds.
std::optional<std::string> primaries_text(int code);
std::optional<std::string> transfer_text(int code);
std::optional<std::string> matrix_text(int code);
// The gamma of a transfer code that the platform names "UseGamma" (BT.470 M and B/G).
std::optional<double> gamma_level(int transfer);
// The FFmpeg code of a matrix text; unspecified for none or one the layer does not know.
AVColorSpace matrix_code(const std::optional<std::string>& text);
// A matrix code as the layer reads YCbCr with it: one of the matrices it converts (codes that
// share coefficients as one), else unspecified.
int readable_matrix(int code);
// The matrix readers assume for YCbCr video that names none: BT.709 above standard
// definition, BT.601 up to it.
AVColorSpace untagged_matrix(int width, int height);

Time stream_time(std::int64_t ts, AVRational time_base);

// Where a video stream that starts mid-way (a recording started, or a stream copy cut, away from
// a picture its decoder can start from) shows its first picture, as the readers decode it from
// the stream's first sample on: its time, in the stream's time base (AV_NOPTS_VALUE for a stream
// without times), and for a stream without times how long the samples before it that show no
// picture last, as the readers stamp them, in the same base. Neither where the stream
// starts with a key frame, shows its first picture no later than its first sample, or is a
// QuickTime movie's (whose edit lists say where tracks start); nor where no picture shows among
// the first 64 MiB of the file. Opens the file `fmt` came from once more.
struct FirstPicture {
    std::int64_t time = AV_NOPTS_VALUE;
    std::int64_t lead = 0;
};
FirstPicture first_picture_shown(const AVFormatContext& fmt, int stream_index);
// The stream the asset's first video track reads; null without one.
const AVStream* first_video_stream(const AVFormatContext& fmt);
// The container's clock at the asset's time 0, as FFmpeg's command line reads it: where the
// container starts (its earliest stream), so a free-running clock such as MPEG-TS's starts at
// zero while one track's delay against another stays; where the first video track starts, when
// that is at most 0.5 s later, or where it shows its first picture (`first_picture`, in its time
// base; AV_NOPTS_VALUE where that is its first sample) when it starts mid-way. A QuickTime movie's
// timeline has its own zero, on which edit lists place each track.
Time clock_origin(const AVFormatContext& fmt, std::int64_t first_picture = AV_NOPTS_VALUE);
// A clock origin in a stream's time base, to the nearest tick.
std::int64_t origin_in(Time origin, AVRational time_base);
// A stream's time stamp on the asset's timeline; invalid when unset or out of range.
Time asset_time(std::int64_t ts, AVRational time_base, std::int64_t origin);

// Whether the container is a QuickTime movie (or MP4), whose sample tables time every sample.
bool is_quicktime(const AVFormatContext& fmt);
// Whether the container is an MPEG transport stream (M2TS included).
bool is_transport_stream(const AVFormatContext& fmt);
// Whether the container's header names where its clock ends rather than how long its tracks last
// (Matroska, ASF, WTV): the two agree only where the clock starts at 0.
bool header_names_clock_end(const AVFormatContext& fmt);

// Whether the container's clock counts frames at a rate its header or its stream names (AVI, raw
// elementary streams), rather than timing each sample.
bool counts_frames(const AVFormatContext& fmt);

// One frame at a stream's rate, in its time base: the duration readers give a sample that
// names none; 0 for a stream without a rate.
std::int64_t frame_step(const AVStream& st);
// Where readers start stamping a stream whose first samples carry no time: the stream's start,
// else the asset's time 0 (`origin`, in the stream's time base).
std::int64_t first_stamp(const AVStream& st, std::int64_t origin);

// How a stream's clock is held to its samples. QuickTime's tables time every sample, so its
// times stand as they are. Elsewhere a time is only what the container stamped: a stray bit, a
// wrap or a splice can move it anywhere. Both limits are in the stream's time base: how far back
// a time may fall before the clock counts as moved (less is FFmpeg's own stamping, which after a
// jump into the middle of a file counts on past what a packet holds), and how far a clock that is
// known to jump (program and transport streams, FLV) may run on past a sample's end before it
// counts as moved rather than paused (0: no such clock).
struct ClockRule {
    bool held = false;
    std::int64_t back_limit = 0;
    std::int64_t jump_limit = 0;
};
ClockRule clock_rule(const AVFormatContext& fmt, const AVStream& st);

// Times for the samples of a stream as the readers hand them out, one after another in
// presentation order (or decode order, where only decode times are stamped). What a container
// leaves unstamped (a program stream stamps a packet only now and then, AVI no reordered picture)
// is filled in: the sample's own time; else FFmpeg's guess when it comes after the previous time;
// else the previous time plus its duration; before any time, the stream's start.
// Under a held clock a time is also judged against its neighbours. One that comes further back
// than the back limit, or more than a frame after where the previous sample ends, is out of
// line. Where the sample after it is back in line, it alone is stray and takes the place where
// the previous one ends. Otherwise the clock itself moved there: back (a wrap, a splice), or on
// by more than the jump limit, the stream goes on from where it was, so a track lasts what its
// samples fill; any other step forward is a pause the stream keeps (variable-rate video that
// stood still).
class Stamps {
public:
    // `step` stands for a duration the samples do not give.
    void reset(std::int64_t start, std::int64_t step, ClockRule rule = {});
    // Whether a sample with these times is out of line, so that its place shows only with the
    // own time of the sample after it (`following` of next()).
    bool out_of_line(std::int64_t own, std::int64_t guess) const;
    std::int64_t next(std::int64_t own, std::int64_t guess, std::int64_t duration,
                      std::int64_t following = AV_NOPTS_VALUE);
    // The duration the last stamped sample was given.
    std::int64_t last_duration() const { return last_duration_; }
    // Whether the last stamped sample kept its own time (or FFmpeg's guess), on the clock as it runs.
    bool kept_own_time() const { return kept_; }
    // Whether times are judged against their neighbours (the rule's `held`).
    bool holds_clock() const { return rule_.held; }

private:
    // The time a sample's own time or guess gives on the stream's clock; false when it gives
    // none and the sample takes the place after the previous one.
    bool timed(std::int64_t own, std::int64_t guess, std::int64_t& t) const;
    // Whether a time falls further back than the back limit from the previous one.
    bool went_back(std::int64_t t) const;
    // Where the previous sample ends; false before the first.
    bool previous_end(std::int64_t& end) const;

    std::int64_t start_ = AV_NOPTS_VALUE;
    std::int64_t step_ = 0;
    ClockRule rule_;
    // Added to the container's times since its clock last moved.
    std::int64_t offset_ = 0;
    std::int64_t last_ = AV_NOPTS_VALUE;
    std::int64_t last_duration_ = 0;
    bool kept_ = false;
};

// Where each stream's last sample ends as the readers stamp it, on the container's clock in the
// stream's time base, by stream index; read from the end of the file for containers whose
// durations FFmpeg estimates, whose header's duration the samples need not bear out (FLV), or
// whose pictures carry no presentation times. A stream it cannot tell is absent; nothing at all
// where the container's own durations stand (QuickTime, a header FFmpeg reads them from). Leaves
// `fmt` positioned anywhere.
// With each end, the times of the stretch's samples that kept their own times, each as far from
// the first of its run of such samples (a moved clock starts a new run), to tell the stream's rate by.
struct SampleEnd {
    std::int64_t end = 0;
    std::vector<std::int64_t> kept_offsets;
};
std::optional<std::map<int, SampleEnd>> last_sample_ends(AVFormatContext& fmt, Time origin);

// The FFmpeg layout of one of the layer's pixel formats; AV_PIX_FMT_NONE when it has none.
// 'RGhA' reports 16-bit RGBA, its size; its samples are half floats, which swscale cannot read.
AVPixelFormat ffmpeg_pixel_format(FourCC format);

// A frame that shares the planes of `buffer` and keeps it alive while any reference remains.
Frame frame_view(const std::shared_ptr<PixelBuffer>& buffer);

// How a decoded frame's YCbCr values are to be read when the frame does not say.
struct ColorHints {
    int matrix = AVCOL_SPC_UNSPECIFIED;
    int range = AVCOL_RANGE_UNSPECIFIED;
};

// Decoded frames into pixel buffers of the layer's formats, honouring the source's matrix and
// range: the frame's own, else the hints', else the convention for its size. YCbCr targets are
// made in `target_matrix` at video range, and carry it as their matrix attachment. The scaler is
// kept while the frames keep their shape.
class FrameConverter {
public:
    Result<std::shared_ptr<PixelBuffer>> convert(const AVFrame& frame, FourCC format, ColorHints hints,
                                                 int target_matrix = AVCOL_SPC_BT709);

private:
    // A buffer for the next picture: one this converter made before whose users have all let
    // go of it, else a new one, so a steady stream stops allocating once its consumers keep up.
    std::shared_ptr<PixelBuffer> take_buffer(int width, int height, FourCC format);

    std::array<std::shared_ptr<PixelBuffer>, 4> made_;
    // To 16-bit RGB first, for YCbCr whose matrix changes, deep full-range YCbCr and deep RGB.
    std::unique_ptr<FrameConverter> via_rgb_;
    Scaler scaler_;
    std::vector<std::uint8_t> narrow_;
    Frame staged_;
    int src_format_ = -1, dst_format_ = -1, width_ = 0, height_ = 0, matrix_ = -1, full_range_ = -1, target_matrix_ = -1;
    bool full_range_set_up_ = false;
};

// Half floats to 16-bit unsigned normalised values and back (rounded, clamped).
std::uint16_t half_to_unorm16(std::uint16_t half);
std::uint16_t unorm16_to_half(std::uint16_t value);
float half_to_float(std::uint16_t half);
std::uint16_t float_to_half(float value);

}  // namespace av::detail
