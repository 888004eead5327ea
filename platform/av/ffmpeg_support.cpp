#include "platform/av/ffmpeg_support.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/av/decoder_reports.hpp"
#include "platform/av/sample_checks.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace av::detail {

void silence_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(hear_ffmpeg_log); });
}

std::string ffmpeg_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

Scaler make_scaler(int src_width, int src_height, int dst_width, int dst_height, AVPixelFormat src, AVPixelFormat dst,
                   int flags, int threads, int* failure, bool full_range_source) {
    const auto failed = [failure](int code) {
        if (failure) *failure = code;
        return Scaler();
    };
    // Asked first: swscale's threaded set-up leaks its slice contexts when it refuses a format.
    if (!sws_isSupportedInput(src) || !sws_isSupportedOutput(dst)) return failed(AVERROR(EINVAL));
    Scaler scaler(sws_alloc_context());
    if (!scaler) return failed(AVERROR(ENOMEM));
    SwsContext* s = scaler.get();
    for (const auto& [name, value] : {std::pair<const char*, std::int64_t>{"srcw", src_width}, {"srch", src_height},
                                      {"dstw", dst_width}, {"dsth", dst_height}, {"src_format", src}, {"dst_format", dst},
                                      {"sws_flags", flags}, {"threads", std::max(threads, 1)},
                                      {"src_range", full_range_source ? 1 : 0}}) {
        if (const int code = av_opt_set_int(s, name, value, 0); code < 0) return failed(code);
    }
    if (const int code = sws_init_context(s, nullptr, nullptr); code < 0) return failed(code);
    return scaler;
}

int reader_threads() {
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

void share_decoding(AVCodecContext& decoder, const AVCodec& codec) {
    // Frame threads hold back as many frames as there are threads before the first one comes
    // out, so a still from an intra-only stream would cost that many decodes; slices of one
    // frame do not.
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec.id);
    const bool intra_only = descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY) != 0;
    if (intra_only && (codec.capabilities & AV_CODEC_CAP_SLICE_THREADS) != 0) {
        decoder.thread_type = FF_THREAD_SLICE;
        decoder.thread_count = reader_threads();
        return;
    }
    // One frame thread more than the cores, as FFmpeg's own default has it: a frame thread
    // spends part of its time waiting for the pictures its picture refers to (reading a 4K H.264
    // took 5 % less time than with one a core).
    decoder.thread_count = reader_threads() + 1;
}

bool scale_frame(SwsContext* scaler, const AVFrame& src, AVPixelFormat dst_format, std::uint8_t* dst,
                 int dst_stride) {
    if (scaler == nullptr || dst == nullptr || dst_stride <= 0 || src.height <= 0) return false;
    Frame out(av_frame_alloc());
    if (!out) return false;
    out->format = dst_format;
    out->width = src.width;
    out->height = src.height;
    // The caller's plane is lent for this call only; swscale drops its references before returning.
    out->buf[0] = av_buffer_create(dst, std::size_t(dst_stride) * std::size_t(src.height),
                                   [](void*, std::uint8_t*) {}, nullptr, 0);
    if (!out->buf[0]) return false;
    out->data[0] = dst;
    out->linesize[0] = dst_stride;
    return sws_scale_frame(scaler, out.get(), &src) >= 0;
}

Result<InputFormat> open_input(const std::string& path) {
    silence_ffmpeg_log();
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        return std::unexpected(make_error(file_format_not_recognized, "Cannot open the movie: " + ffmpeg_error_text(rc)));
    }
    InputFormat ctx(raw);
    if (long_run_without_pictures(*raw, path)) {
        return std::unexpected(make_error(file_format_not_recognized,
                                          "Cannot open the movie: its video holds a run of NAL units without a picture"));
    }
    rc = avformat_find_stream_info(ctx.get(), nullptr);
    if (rc < 0) {
        return std::unexpected(make_error(file_format_not_recognized, "Cannot open the movie: " + ffmpeg_error_text(rc)));
    }
    return ctx;
}

bool copy_parameters_for(const AVOutputFormat& format, const AVCodecParameters& source, AVCodecParameters& into) {
    if (avcodec_parameters_copy(&into, &source) < 0) return false;
    const unsigned tag = source.codec_tag;
    if (tag != 0 && av_codec_get_id(format.codec_tag, tag) != source.codec_id) into.codec_tag = 0;
    return true;
}

bool muxer_stores(const AVOutputFormat& format, const AVCodecParameters& source) {
    if (avformat_query_codec(&format, source.codec_id, FF_COMPLIANCE_NORMAL) != 1) return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, &format, nullptr, nullptr) < 0 || !raw) return false;
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> trial(raw, avformat_free_context);
    AVStream* stream = avformat_new_stream(raw, nullptr);
    if (!stream || !copy_parameters_for(format, source, *stream->codecpar)) return false;
    // A seekable output that keeps nothing: the QuickTime muxer refuses to set up without one.
    constexpr int size = 4096;
    auto* buffer = static_cast<unsigned char*>(av_malloc(size));
    if (!buffer) return false;
    AVIOContext* sink = avio_alloc_context(
        buffer, size, 1, nullptr, nullptr, [](void*, std::uint8_t*, int n) { return n; },
        [](void*, std::int64_t, int) -> std::int64_t { return 0; });
    if (!sink) {
        av_free(buffer);
        return false;
    }
    sink->seekable = AVIO_SEEKABLE_NORMAL;
    raw->pb = sink;
    const int rc = avformat_init_output(raw, nullptr);
    raw->pb = nullptr;
    av_freep(&sink->buffer);
    avio_context_free(&sink);
    return rc >= 0;
}

namespace {

FourCC from_ffmpeg_tag(unsigned tag) {
    // FFmpeg keeps the first character in the low byte.
    return ((tag & 0xffu) << 24) | ((tag & 0xff00u) << 8) | ((tag >> 8) & 0xff00u) | (tag >> 24);
}

// DV's code names its raster and sampling, as QuickTime movies carry it.
unsigned dv_tag(const AVStream& st) {
    const AVCodecParameters& par = *st.codecpar;
    const bool sampled_422 = par.format == AV_PIX_FMT_YUV422P;
    if (par.width == 720 && par.height == 480) {
        return sampled_422 ? MKTAG('d', 'v', '5', 'n') : MKTAG('d', 'v', 'c', ' ');
    }
    if (par.width == 720 && par.height == 576) {
        if (sampled_422) return MKTAG('d', 'v', '5', 'p');
        return par.format == AV_PIX_FMT_YUV420P ? MKTAG('d', 'v', 'c', 'p') : MKTAG('d', 'v', 'p', 'p');
    }
    AVRational rate = st.avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = st.r_frame_rate;
    const bool fifty_hertz = rate.num > 0 && rate.den > 0 && std::lround(av_q2d(rate)) % 25 == 0;
    if (par.height == 720) return fifty_hertz ? MKTAG('d', 'v', 'h', 'q') : MKTAG('d', 'v', 'h', 'p');
    if (par.height == 1080) return fifty_hertz ? MKTAG('d', 'v', 'h', '5') : MKTAG('d', 'v', 'h', '6');
    return 0;
}

// The code a QuickTime movie gives a stream of this codec; 0 when it has none.
unsigned quicktime_tag(const AVStream& st, const AVCodecTag* const* codes) {
    const AVCodecID id = st.codecpar->codec_id;
    // The table's first HEVC code is hev1; our writer and the platform's use hvc1.
    if (id == AV_CODEC_ID_HEVC) return MKTAG('h', 'v', 'c', '1');
    if (id == AV_CODEC_ID_DVVIDEO) {
        if (const unsigned tag = dv_tag(st)) return tag;
    }
    return av_codec_get_tag(codes, id);
}

}  // namespace

FourCC stream_subtype(const AVStream& st, bool quicktime) {
    const AVCodecParameters& par = *st.codecpar;
    if (quicktime && par.codec_tag != 0) return from_ffmpeg_tag(par.codec_tag);
    const AVCodecTag* const video[] = {avformat_get_mov_video_tags(), nullptr};
    const AVCodecTag* const audio[] = {avformat_get_mov_audio_tags(), nullptr};
    const AVCodecTag* const* codes = par.codec_type == AVMEDIA_TYPE_VIDEO   ? video
                                     : par.codec_type == AVMEDIA_TYPE_AUDIO ? audio
                                                                            : nullptr;
    if (codes && par.codec_id != AV_CODEC_ID_NONE) {
        // Another container's tag that is one of the codec's QuickTime codes tells apart what
        // the codec alone does not (Hap5, DXDI, ap4h); any other tag is that container's own
        // numbering (MPEG-TS stream types, WAVE format numbers, AVI's H264).
        if (par.codec_tag != 0 && av_codec_get_id(codes, par.codec_tag) == par.codec_id) {
            return from_ffmpeg_tag(par.codec_tag);
        }
        if (const unsigned tag = quicktime_tag(st, codes)) return from_ffmpeg_tag(tag);
    }
    const FourCC own = from_ffmpeg_tag(par.codec_tag);
    return is_printable_fourcc(own) ? own : 0;
}

}  // namespace av::detail
