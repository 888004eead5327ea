#include "platform/av/ffmpeg_support.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <tbb/parallel_for.h>

#include "platform/av/decoder_reports.hpp"
#include "platform/av/rgba64_conversion.hpp"
#include "platform/av/sample_checks.hpp"
#include "platform/av/ycbcr8_to_rgb.hpp"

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

std::optional<std::string> primaries_text(int code) {
    if (code < 0 || code >= AVCOL_PRI_NB) return std::nullopt;
    const auto value = AVColorPrimaries(code);
    switch (value) {
        case AVCOL_PRI_UNSPECIFIED:
        case AVCOL_PRI_RESERVED0:
        case AVCOL_PRI_RESERVED: return std::nullopt;
        case AVCOL_PRI_BT709: return "ITU_R_709_2";
        case AVCOL_PRI_BT470BG: return "EBU_3213";
        case AVCOL_PRI_SMPTE170M:
        case AVCOL_PRI_SMPTE240M: return "SMPTE_C";
        case AVCOL_PRI_BT2020: return "ITU_R_2020";
        case AVCOL_PRI_SMPTE431: return "DCI_P3";
        case AVCOL_PRI_SMPTE432: return "P3_D65";
        default: break;
    }
    // No platform constant: keep the standard's name so a refusal still says what it was.
    const char* name = av_color_primaries_name(value);
    return name ? std::optional<std::string>(name) : std::nullopt;
}

std::optional<std::string> transfer_text(int code) {
    if (code < 0 || code >= AVCOL_TRC_NB) return std::nullopt;
    const auto value = AVColorTransferCharacteristic(code);
    switch (value) {
        case AVCOL_TRC_UNSPECIFIED:
        case AVCOL_TRC_RESERVED0:
        case AVCOL_TRC_RESERVED: return std::nullopt;
        // SMPTE 170M is the same curve as BT.709.
        case AVCOL_TRC_BT709:
        case AVCOL_TRC_SMPTE170M: return "ITU_R_709_2";
        case AVCOL_TRC_SMPTE240M: return "SMPTE_240M_1995";
        case AVCOL_TRC_GAMMA22:
        case AVCOL_TRC_GAMMA28: return "UseGamma";
        case AVCOL_TRC_LINEAR: return "Linear";
        case AVCOL_TRC_IEC61966_2_1: return "IEC_sRGB";
        case AVCOL_TRC_BT2020_10:
        case AVCOL_TRC_BT2020_12: return "ITU_R_2020";
        case AVCOL_TRC_SMPTE2084: return "SMPTE_ST_2084_PQ";
        case AVCOL_TRC_SMPTE428: return "SMPTE_ST_428_1";
        case AVCOL_TRC_ARIB_STD_B67: return "ITU_R_2100_HLG";
        default: break;
    }
    const char* name = av_color_transfer_name(value);
    return name ? std::optional<std::string>(name) : std::nullopt;
}

std::optional<double> gamma_level(int transfer) {
    if (transfer == AVCOL_TRC_GAMMA22) return 2.2;
    if (transfer == AVCOL_TRC_GAMMA28) return 2.8;
    return std::nullopt;
}

std::optional<std::string> matrix_text(int code) {
    if (code < 0 || code >= AVCOL_SPC_NB) return std::nullopt;
    const auto value = AVColorSpace(code);
    switch (value) {
        // Identity is RGB: there is no YCbCr matrix to describe.
        case AVCOL_SPC_RGB:
        case AVCOL_SPC_UNSPECIFIED:
        case AVCOL_SPC_RESERVED: return std::nullopt;
        case AVCOL_SPC_BT709: return "ITU_R_709_2";
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return "ITU_R_601_4";
        case AVCOL_SPC_SMPTE240M: return "SMPTE_240M_1995";
        case AVCOL_SPC_BT2020_NCL: return "ITU_R_2020";
        // FCC, YCgCo, constant luminance and the rest: the layer reads such YCbCr by the
        // convention for its size, so the matrix names nothing a writer could tag.
        default: return std::nullopt;
    }
}

AVColorSpace matrix_code(const std::optional<std::string>& text) {
    if (!text) return AVCOL_SPC_UNSPECIFIED;
    if (*text == "ITU_R_709_2") return AVCOL_SPC_BT709;
    if (*text == "ITU_R_601_4") return AVCOL_SPC_SMPTE170M;
    if (*text == "ITU_R_2020") return AVCOL_SPC_BT2020_NCL;
    if (*text == "SMPTE_240M_1995") return AVCOL_SPC_SMPTE240M;
    return AVCOL_SPC_UNSPECIFIED;
}

int readable_matrix(int code) { return matrix_code(matrix_text(code)); }

AVColorSpace untagged_matrix(int width, int height) {
    return height > 576 || width > 1024 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
}

Time stream_time(std::int64_t ts, AVRational time_base) {
    if (ts == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0) return Time::invalid();
    if (time_base.num == 1) return Time::make(ts, time_base.den);
    std::int64_t value = 0;
    if (__builtin_mul_overflow(ts, std::int64_t(time_base.num), &value)) return Time::invalid();
    return Time::make(value, time_base.den);
}

bool is_quicktime(const AVFormatContext& fmt) {
    return fmt.iformat && std::string_view(fmt.iformat->name).starts_with("mov,");
}

bool is_transport_stream(const AVFormatContext& fmt) {
    return fmt.iformat && std::string_view(fmt.iformat->name) == "mpegts";
}

bool header_names_clock_end(const AVFormatContext& fmt) {
    if (!fmt.iformat) return false;
    const std::string_view name = fmt.iformat->name;
    return name == "matroska,webm" || name == "asf" || name == "asf_o" || name == "wtv";
}

bool counts_frames(const AVFormatContext& fmt) {
    if (!fmt.iformat) return false;
    // Raw streams carry no times, so FFmpeg estimates their length from the bit rate, and it
    // indexes their key frames as it reads them.
    return std::string_view(fmt.iformat->name) == "avi" ||
           (fmt.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE && (fmt.iformat->flags & AVFMT_GENERIC_INDEX) != 0);
}

std::int64_t frame_step(const AVStream& st) {
    const AVRational rate = st.avg_frame_rate.num > 0 && st.avg_frame_rate.den > 0 ? st.avg_frame_rate : st.r_frame_rate;
    if (rate.num <= 0 || rate.den <= 0 || st.time_base.num <= 0 || st.time_base.den <= 0) return 0;
    return av_rescale_q(1, av_inv_q(rate), st.time_base);
}

std::int64_t first_stamp(const AVStream& st, std::int64_t origin) {
    return st.start_time != AV_NOPTS_VALUE ? st.start_time : origin;
}

const AVStream* first_video_stream(const AVFormatContext& fmt) {
    for (unsigned i = 0; i < fmt.nb_streams; ++i) {
        const AVStream& st = *fmt.streams[i];
        if (st.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && (st.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) return &st;
    }
    return nullptr;
}

Time clock_origin(const AVFormatContext& fmt, std::int64_t first_picture) {
    const Time zero = Time::make(0, 1);
    if (is_quicktime(fmt)) return zero;
    if (fmt.start_time == AV_NOPTS_VALUE) return zero;
    // Exactly the time of the stream that starts first, so its first sample lands on zero.
    Time earliest = Time::make(fmt.start_time, AV_TIME_BASE);
    for (unsigned i = 0; i < fmt.nb_streams; ++i) {
        const AVStream& st = *fmt.streams[i];
        if (st.start_time == AV_NOPTS_VALUE || st.time_base.num <= 0 || st.time_base.den <= 0) continue;
        if (av_rescale_q(st.start_time, st.time_base, AV_TIME_BASE_Q) != fmt.start_time) continue;
        if (const Time exact = stream_time(st.start_time, st.time_base); exact.is_numeric()) {
            earliest = exact;
            break;
        }
    }
    // Video that starts a little after the sound (an audio encoder's priming, a B-frame delay, a
    // muxer's preload) starts at zero: its first picture is the first frame, and the sound before
    // it lies before zero. A longer delay is the movie's own and stays.
    // A video stream that starts mid-way, with pictures its decoder cannot show, starts where
    // its first picture is shown however much later, and the sound before it lies before zero too.
    constexpr double slack_seconds = 0.5;
    if (const AVStream* video = first_video_stream(fmt)) {
        const Time start = stream_time(video->start_time, video->time_base);
        const Time shown = stream_time(first_picture, video->time_base);
        const double lead = start.seconds() - earliest.seconds();
        if (start.is_numeric() && lead >= 0 && lead <= slack_seconds) {
            if (shown.is_numeric() && shown.seconds() > start.seconds()) return shown;
            if (lead > 0) return start;
        }
    }
    return earliest;
}

std::int64_t origin_in(Time origin, AVRational time_base) {
    if (!origin.is_numeric() || time_base.num <= 0 || time_base.den <= 0) return 0;
    const std::int64_t ts = av_rescale_q_rnd(origin.value, AVRational{1, origin.timescale}, time_base,
                                             AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return ts == AV_NOPTS_VALUE ? 0 : ts;
}

Time asset_time(std::int64_t ts, AVRational time_base, std::int64_t origin) {
    std::int64_t shifted = 0;
    if (ts == AV_NOPTS_VALUE || __builtin_sub_overflow(ts, origin, &shifted)) return Time::invalid();
    return stream_time(shifted, time_base);
}

}  // namespace av::detail

namespace av::detail {

AVPixelFormat ffmpeg_pixel_format(FourCC format) {
    switch (format) {
        case pixel_format::bgra: return AV_PIX_FMT_BGRA;
        case pixel_format::rgba64_le:
        case pixel_format::rgba_half: return AV_PIX_FMT_RGBA64LE;
        case pixel_format::ycbcr422_10: return AV_PIX_FMT_YUV422P10LE;
        case pixel_format::aycbcr4444_16: return AV_PIX_FMT_YUVA444P10LE;
        case pixel_format::ycbcr420_10_video: return AV_PIX_FMT_YUV420P10LE;
        case pixel_format::ycbcr420_8_video: return AV_PIX_FMT_NV12;
        default: return AV_PIX_FMT_NONE;
    }
}

Frame frame_view(const std::shared_ptr<PixelBuffer>& buffer) {
    if (!buffer) return nullptr;
    const AVPixelFormat fmt = ffmpeg_pixel_format(buffer->pixel_format());
    if (fmt == AV_PIX_FMT_NONE) return nullptr;
    Frame frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = fmt;
    frame->width = buffer->width();
    frame->height = buffer->height();
    // The frame's one buffer reference owns a reference to the pixel buffer.
    auto* keep = new std::shared_ptr<PixelBuffer>(buffer);
    frame->buf[0] = av_buffer_create(buffer->writable_plane(0), buffer->data_size(),
                                     [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<PixelBuffer>*>(opaque); },
                                     keep, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
        delete keep;
        return nullptr;
    }
    for (std::size_t p = 0; p < buffer->plane_count(); ++p) {
        frame->data[p] = buffer->writable_plane(p);
        frame->linesize[p] = int(buffer->bytes_per_row_of_plane(p));
    }
    return frame;
}

namespace {

bool is_yuv(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0 && d->nb_components >= 3;
}

// Deepest component of a format, in bits.
int component_depth(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    int depth = 0;
    for (int i = 0; d && i < d->nb_components; ++i) depth = std::max(depth, d->comp[i].depth);
    return depth;
}

bool has_alpha(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

// swscale's 16-bit RGB from YCbCr deeper than 8 bits falls short of full scale: at video range
// its white is 255 << 8, not 65535, and at full range it reads samples as fractions of 2^depth,
// not of 2^depth - 1. Its contrast setting scales the whole matrix and makes up for either.
int deep_rgb_contrast(int depth, bool full_range) {
    if (!full_range) return 65536 * 257 / 256;
    return int(std::lround(65536.0 * double(1 << depth) / double((1 << depth) - 1)));
}

// swscale widens RGB, grey and alpha deeper than 8 bits into 16-bit RGBA by repeating their top
// bits or by a shift alone, neither of which gives the nearest 16-bit value (a shifted opaque
// falls short of 65535). The source sample is still the top bits of each, and is widened again,
// rounded to nearest.
void rewiden(PixelBuffer& image, int depth, std::size_t first, std::size_t count) {
    if (depth <= 8 || depth >= 16) return;
    const unsigned shift = unsigned(16 - depth), top = (1u << depth) - 1;
    tbb::parallel_for(0, image.height(), [&](int y) {
        std::uint8_t* p = image.writable_data() + std::size_t(y) * image.bytes_per_row();
        for (int x = 0; x < image.width(); ++x, p += 8) {
            for (std::size_t c = first; c < first + count; ++c) {
                std::uint8_t* s = p + 2 * c;
                const unsigned v = unsigned(s[0] | (s[1] << 8)) >> shift;
                const unsigned wide = (v * 65535 + top / 2) / top;
                s[0] = std::uint8_t(wide);
                s[1] = std::uint8_t(wide >> 8);
            }
        }
    });
}

bool is_full_range_format(AVPixelFormat fmt) {
    switch (fmt) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P: return true;
        default: return false;
    }
}

// The operating system's own account of an error code, as the workers print such errors.
Error system_error(int code) {
    return Error{"NSPOSIXErrorDomain", code,
                 std::system_category().message(code) + " (os error " + std::to_string(code) + ")", "", {}};
}

std::unexpected<Error> convert_error(std::string reason) {
    return std::unexpected(make_error(decode_failed, "Cannot decode the video: " + reason, reason));
}

}  // namespace

std::shared_ptr<PixelBuffer> FrameConverter::take_buffer(int width, int height, FourCC format) {
    // Only this converter hands its buffers out, so a count of one cannot rise behind its back.
    for (const auto& made : made_) {
        if (made && made.use_count() == 1 && made->width() == width && made->height() == height &&
            made->pixel_format() == format) {
            // Orders the last user's reads, which ended with its release, before the new writes.
            std::atomic_thread_fence(std::memory_order_acquire);
            return made;
        }
    }
    auto image = PixelBuffer::create(width, height, format);
    if (!image) return nullptr;
    for (auto& slot : made_) {
        if (!slot || slot.use_count() == 1) {
            slot = image;
            break;
        }
    }
    return image;
}

Result<std::shared_ptr<PixelBuffer>> FrameConverter::convert(const AVFrame& f, FourCC format, ColorHints hints,
                                                             int target_matrix) {
    target_matrix = readable_matrix(target_matrix);
    if (target_matrix == AVCOL_SPC_UNSPECIFIED) target_matrix = untagged_matrix(f.width, f.height);
    AVPixelFormat src_format = AVPixelFormat(f.format);
    const AVFrame* source = &f;
    if (f.width <= 0 || f.height <= 0 || src_format == AV_PIX_FMT_NONE) {
        return convert_error("the decoder produced an empty picture");
    }
    const bool half_out = format == pixel_format::rgba_half;
    const bool wide = format == pixel_format::rgba64_le || half_out;
    // swscale's 8-to-16-bit expansion is not x * 257; 8-bit sources are converted at 8 bits
    // and widened exactly here.
    const bool widen = wide && component_depth(src_format) <= 8;
    const AVPixelFormat dst_format = widen ? AV_PIX_FMT_RGBA : ffmpeg_pixel_format(format);
    const bool yuv_out = is_yuv(dst_format);

    // The frame's own header first, then the track's reading; a code the layer cannot read says
    // nothing. Video that says nothing anywhere follows the convention for its size.
    int matrix = readable_matrix(colour_code(f.colorspace));
    if (matrix == AVCOL_SPC_UNSPECIFIED) matrix = readable_matrix(hints.matrix);
    if (matrix == AVCOL_SPC_UNSPECIFIED) matrix = untagged_matrix(f.width, f.height);
    int range = colour_code(f.color_range);
    if (range != AVCOL_RANGE_MPEG && range != AVCOL_RANGE_JPEG) range = hints.range;
    const int full_range =
        range == AVCOL_RANGE_JPEG || (range == AVCOL_RANGE_UNSPECIFIED && is_full_range_format(src_format)) ? 1 : 0;

    // RGB and grey deeper than 8 bits reach 8-bit RGB and YCbCr only through 16-bit RGBA and the
    // layer's own arithmetic (rgba64_conversion.hpp says why).
    const bool yuv_in = is_yuv(src_format);
    const bool deep_rgb = !wide && converts_from_rgba64(format) && !yuv_in && component_depth(src_format) > 8;
    const bool packed_rgba64 = src_format == AV_PIX_FMT_RGBA64LE && f.linesize[0] >= f.width * 8;
    // From YCbCr to YCbCr, swscale changes the range only where it knew it at set-up: its plane
    // copies keep full-range codes as they are otherwise.
    const bool full_range_yuv = yuv_in && yuv_out && full_range != 0;
    const bool deep_full_range = full_range_yuv && component_depth(src_format) > 8;
    if ((yuv_in && yuv_out && matrix != target_matrix) || deep_full_range || (deep_rgb && !packed_rgba64)) {
        // swscale's own change of matrix from YCbCr to YCbCr loses the edges of saturated
        // colours (2.7 dB on colour bars), and its change of range misses deep levels by two
        // 10-bit codes; through 16-bit RGB next to nothing is lost. Deep RGB and grey are
        // widened to it exactly.
        if (!via_rgb_) via_rgb_ = std::make_unique<FrameConverter>();
        auto rgb = via_rgb_->convert(f, pixel_format::rgba64_le, hints);
        if (!rgb) return rgb;
        Frame view = frame_view(*rgb);
        if (!view) return convert_error("the picture could not be converted");
        return convert(*view, format, {}, target_matrix);
    }
    auto image = take_buffer(f.width, f.height, format);
    if (!image) return convert_error("no pixel buffer of that format and size");
    if (deep_rgb) {
        convert_rgba64(f.data[0], std::size_t(f.linesize[0]), *image, target_matrix);
        image->set_ycbcr_matrix(yuv_out ? matrix_text(target_matrix) : std::nullopt);
        return image;
    }
    // 8-bit pictures bound for 16 bits are converted at 8 first, into rows of their own.
    const std::size_t narrow_row = (std::size_t(f.width) * 4 + 63) & ~std::size_t(63);
    if (widen) narrow_.resize(narrow_row * std::size_t(f.height));
    std::uint8_t* const packed = widen ? narrow_.data() : image->writable_data();
    const std::size_t packed_stride = widen ? narrow_row : image->bytes_per_row();
    // YCbCr goes out in the target matrix, converted where the picture holds another.
    const int in_matrix = yuv_in ? matrix : target_matrix;
    const int out_matrix = yuv_out ? target_matrix : in_matrix;
    if (converts_ycbcr8_to_rgb(src_format, f.width, f.height, dst_format)) {
        convert_ycbcr8_to_rgb(f, matrix, full_range != 0, dst_format, packed, packed_stride);
    } else {
        if (!scaler_ || src_format_ != src_format || dst_format_ != dst_format || width_ != f.width ||
            height_ != f.height || full_range_set_up_ != full_range_yuv) {
            // No resampling happens (same size); full chroma interpolation keeps edges of
            // subsampled chroma from bleeding, and accurate rounding keeps lossless sources exact.
            const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
            int failure = 0;
            scaler_ = make_scaler(f.width, f.height, src_format, dst_format, flags, reader_threads(), &failure,
                                  full_range_yuv);
            // A set-up that ran out of memory says so; it is no unsupported format.
            if (!scaler_ && failure == AVERROR(ENOMEM)) return std::unexpected(system_error(ENOMEM));
            if (!scaler_) {
                return convert_error(std::string("No conversion from ") + (av_get_pix_fmt_name(src_format) ?: "?"));
            }
            src_format_ = src_format;
            dst_format_ = dst_format;
            width_ = f.width;
            height_ = f.height;
            full_range_set_up_ = full_range_yuv;
            matrix_ = -1;
            full_range_ = -1;
            target_matrix_ = -1;
        }
        // Only YCbCr deeper than 8 bits reaches 16-bit RGB here; shallower pictures are widened.
        const bool deep_to_rgb16 = yuv_in && dst_format == AV_PIX_FMT_RGBA64LE;
        const int contrast =
            deep_to_rgb16 ? deep_rgb_contrast(component_depth(src_format), full_range != 0) : 1 << 16;
        if ((yuv_in || yuv_out) && (matrix_ != matrix || full_range_ != full_range || target_matrix_ != target_matrix)) {
            if (sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(in_matrix), yuv_in ? full_range : 1,
                                         sws_getCoefficients(out_matrix), yuv_out ? 0 : 1, 0, contrast, 1 << 16) < 0) {
                return convert_error("the picture's colour matrix cannot be converted");
            }
            matrix_ = matrix;
            full_range_ = full_range;
            target_matrix_ = target_matrix;
        }
        if (widen || image->plane_count() == 1) {
            if (!scale_frame(scaler_.get(), *source, dst_format, packed, int(packed_stride))) {
                return convert_error("the picture could not be converted");
            }
        } else {
            Frame out = frame_view(image);
            if (!out || sws_scale_frame(scaler_.get(), out.get(), source) < 0) {
                return convert_error("the picture could not be converted");
            }
        }
    }
    if (widen) {
        for (int y = 0; y < f.height; ++y) {
            const std::uint8_t* src = narrow_.data() + std::size_t(y) * narrow_row;
            std::uint8_t* dst = image->writable_data() + std::size_t(y) * image->bytes_per_row();
            for (std::size_t k = 0; k < std::size_t(f.width) * 4; ++k) dst[2 * k] = dst[2 * k + 1] = src[k];
        }
    }
    if (dst_format == AV_PIX_FMT_RGBA64LE && !widen) {
        if (!yuv_in) {
            rewiden(*image, component_depth(src_format), 0, has_alpha(src_format) ? 4 : 3);
        } else if (has_alpha(src_format)) {
            rewiden(*image, component_depth(src_format), 3, 1);
        }
    }
    image->set_ycbcr_matrix(yuv_out ? matrix_text(out_matrix) : std::nullopt);
    if (half_out) {
        for (int y = 0; y < f.height; ++y) {
            auto* row = image->writable_data() + std::size_t(y) * image->bytes_per_row();
            for (int k = 0; k < f.width * 4; ++k) {
                std::uint16_t v = std::uint16_t(row[2 * k] | (row[2 * k + 1] << 8));
                v = unorm16_to_half(v);
                row[2 * k] = std::uint8_t(v);
                row[2 * k + 1] = std::uint8_t(v >> 8);
            }
        }
    }
    return image;
}

float half_to_float(std::uint16_t half) {
    _Float16 h;
    std::memcpy(&h, &half, 2);
    return float(h);
}

std::uint16_t float_to_half(float value) {
    const _Float16 h = _Float16(value);
    std::uint16_t bits;
    std::memcpy(&bits, &h, 2);
    return bits;
}

std::uint16_t half_to_unorm16(std::uint16_t half) {
    const float v = half_to_float(half);
    if (!(v > 0)) return 0;
    if (v >= 1) return 65535;
    return std::uint16_t(std::lround(v * 65535.0f));
}

std::uint16_t unorm16_to_half(std::uint16_t value) { return float_to_half(float(value) / 65535.0f); }

}  // namespace av::detail
