#include "ffmpeg_support.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace av::detail {

void silence_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string ffmpeg_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

Scaler make_scaler(int width, int height, AVPixelFormat src, AVPixelFormat dst, int flags, int threads) {
    Scaler scaler(sws_alloc_context());
    if (!scaler) return nullptr;
    SwsContext* s = scaler.get();
    if (av_opt_set_int(s, "srcw", width, 0) < 0 || av_opt_set_int(s, "srch", height, 0) < 0 ||
        av_opt_set_int(s, "dstw", width, 0) < 0 || av_opt_set_int(s, "dsth", height, 0) < 0 ||
        av_opt_set_int(s, "src_format", src, 0) < 0 || av_opt_set_int(s, "dst_format", dst, 0) < 0 ||
        av_opt_set_int(s, "sws_flags", flags, 0) < 0 || av_opt_set_int(s, "threads", std::max(threads, 1), 0) < 0 ||
        sws_init_context(s, nullptr, nullptr) < 0) {
        return nullptr;
    }
    return scaler;
}

int scaler_threads() {
    return int(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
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
    rc = avformat_find_stream_info(ctx.get(), nullptr);
    if (rc < 0) {
        return std::unexpected(make_error(file_format_not_recognized, "Cannot open the movie: " + ffmpeg_error_text(rc)));
    }
    return ctx;
}

namespace {

FourCC from_ffmpeg_tag(unsigned tag) {
    // FFmpeg keeps the first character in the low byte.
    return ((tag & 0xffu) << 24) | ((tag & 0xff00u) << 8) | ((tag >> 8) & 0xff00u) | (tag >> 24);
}

}  // namespace

FourCC stream_subtype(const AVCodecParameters& par) {
    if (par.codec_tag != 0) return from_ffmpeg_tag(par.codec_tag);
    const AVCodecTag* const video[] = {avformat_get_mov_video_tags(), nullptr};
    const AVCodecTag* const audio[] = {avformat_get_mov_audio_tags(), nullptr};
    unsigned tag = 0;
    if (par.codec_type == AVMEDIA_TYPE_VIDEO) tag = av_codec_get_tag(video, par.codec_id);
    if (par.codec_type == AVMEDIA_TYPE_AUDIO) tag = av_codec_get_tag(audio, par.codec_id);
    return from_ffmpeg_tag(tag);
}

std::optional<std::string> primaries_text(AVColorPrimaries value) {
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
    return name ? std::string(name) : "primaries_" + std::to_string(int(value));
}

std::optional<std::string> transfer_text(AVColorTransferCharacteristic value) {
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
    return name ? std::string(name) : "transfer_" + std::to_string(int(value));
}

std::optional<std::string> matrix_text(AVColorSpace value) {
    switch (value) {
        case AVCOL_SPC_UNSPECIFIED:
        case AVCOL_SPC_RESERVED: return std::nullopt;
        case AVCOL_SPC_BT709: return "ITU_R_709_2";
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M: return "ITU_R_601_4";
        case AVCOL_SPC_SMPTE240M: return "SMPTE_240M_1995";
        case AVCOL_SPC_BT2020_NCL: return "ITU_R_2020";
        default: break;
    }
    const char* name = av_color_space_name(value);
    return name ? std::string(name) : "matrix_" + std::to_string(int(value));
}

Time stream_time(std::int64_t ts, AVRational time_base) {
    if (ts == AV_NOPTS_VALUE || time_base.num <= 0 || time_base.den <= 0) return Time::invalid();
    if (time_base.num == 1) return Time::make(ts, time_base.den);
    std::int64_t value = 0;
    if (__builtin_mul_overflow(ts, std::int64_t(time_base.num), &value)) return Time::invalid();
    return Time::make(value, time_base.den);
}

}  // namespace av::detail
