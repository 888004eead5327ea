#pragma once

// FFmpeg plumbing shared by the layer's sources; not part of the layer's interface.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "asset.hpp"
#include "av_error.hpp"

namespace av::detail {

// FFmpeg writes to standard error by default; our programs keep standard output for JSON
// lines and standard error for the user, so its log stays silent.
void silence_ffmpeg_log();

std::string ffmpeg_error_text(int code);

struct FormatCloser {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using InputFormat = std::unique_ptr<AVFormatContext, FormatCloser>;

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

// A same-size converter whose rows are shared out among `threads` slices. Every output row
// is computed on its own, so the bytes do not depend on the thread count. Null when swscale
// cannot convert between the formats.
Scaler make_scaler(int width, int height, AVPixelFormat src, AVPixelFormat dst, int flags, int threads);
// The thread count the readers use: the machine's cores, within reason.
int scaler_threads();
// Converts a whole refcounted frame into one plane of `dst_format` that the caller owns. Only
// this call spreads the work over the scaler's slices; sws_scale runs on one thread.
bool scale_frame(SwsContext* scaler, const AVFrame& src, AVPixelFormat dst_format, std::uint8_t* dst,
                 int dst_stride);

// Opens a file for reading with its stream parameters probed.
Result<InputFormat> open_input(const std::string& path);

// Subtype of a stream: the container's tag, else the QuickTime tag for its codec.
FourCC stream_subtype(const AVCodecParameters& par);

// The platform's texts for colour tags; nullopt for "unspecified".
std::optional<std::string> primaries_text(AVColorPrimaries value);
std::optional<std::string> transfer_text(AVColorTransferCharacteristic value);
std::optional<std::string> matrix_text(AVColorSpace value);

Time stream_time(std::int64_t ts, AVRational time_base);

}  // namespace av::detail
