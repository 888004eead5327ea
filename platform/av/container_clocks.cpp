#include "platform/av/ffmpeg_support.hpp"

#include <string_view>

namespace av::detail {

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
