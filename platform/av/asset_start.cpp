#include "platform/av/asset_reader_output.hpp"

#include <algorithm>

// Where a video stream that starts mid-way shows its first picture. A recording that started
// between two pictures a decoder can start from (an IDR picture, a recovery point), or a stream
// copy cut there, holds pictures before it that refer to what the file does not hold; FFmpeg's
// decoders show none of them, so the stream's pictures start later than its samples do.
namespace av::detail {

namespace {

// What is read before giving up on a stream that shows no picture: every packet counts, of
// every stream, so a value in the file cannot make the search run on.
constexpr int most_packets = 1 << 16;
constexpr std::int64_t most_bytes = std::int64_t(64) << 20;

// How long a stream's first `count` samples last as the readers stamp a stream without times:
// what a probed demuxer, as theirs is, says each lasts (FFmpeg's parsers count a picture whose
// parameters they have not seen yet as a field), else a frame.
std::int64_t hidden_length(const AVFormatContext& fmt, int stream_index, std::int64_t count) {
    auto input = open_input(fmt.url);
    Packet packet(av_packet_alloc());
    if (count <= 0 || !input || !packet) return 0;
    const std::int64_t step = frame_step(*fmt.streams[stream_index]);
    std::int64_t length = 0;
    while (count > 0 && av_read_frame(input->get(), packet.get()) >= 0) {
        if (packet->stream_index == stream_index) {
            if (__builtin_add_overflow(length, packet->duration > 0 ? packet->duration : step, &length)) return 0;
            --count;
        }
        av_packet_unref(packet.get());
    }
    return length;
}

}  // namespace

FirstPicture first_picture_shown(const AVFormatContext& fmt, int stream_index) {
    if (is_quicktime(fmt) || fmt.url == nullptr || stream_index < 0 || unsigned(stream_index) >= fmt.nb_streams) {
        return {};
    }
    const AVStream& st = *fmt.streams[stream_index];
    const AVCodecDescriptor* codec = avcodec_descriptor_get(st.codecpar->codec_id);
    // Intra-only pictures each start the stream; the professional codes decode elsewhere.
    if (!codec || (codec->props & AV_CODEC_PROP_INTRA_ONLY) != 0 || is_professional_video_code(stream_subtype(st, false))) {
        return {};
    }
    // A demuxer of its own, without a probe: its packets come as the readers' do.
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, fmt.url, fmt.iformat, nullptr) < 0) return {};
    InputFormat input(opened);
    Packet packet(av_packet_alloc());
    Frame frame(av_frame_alloc());
    if (!packet || !frame) return {};
    silence_ffmpeg_log();
    CodecContext decoder;
    std::int64_t bytes = 0, fed = 0;
    bool key_seen = false;
    for (int read = 0; read < most_packets && bytes <= most_bytes; ++read) {
        const int rc = av_read_frame(input.get(), packet.get());
        if (rc >= 0) {
            bytes += packet->size;
            const bool ours = packet->stream_index == stream_index && unsigned(stream_index) < input->nb_streams &&
                              input->streams[stream_index]->codecpar->codec_id == st.codecpar->codec_id;
            if (!ours) {
                av_packet_unref(packet.get());
                continue;
            }
            if (!decoder) {
                if ((packet->flags & AV_PKT_FLAG_KEY) != 0) return {};
                // One thread, so that what it holds back is only what it reorders.
                auto made = open_decoder(st, "video", [](AVCodecContext& context, const AVCodec& c) {
                    set_up_video_decoder(context, c);
                    context.thread_count = 1;
                });
                if (!made) return {};
                decoder = std::move(*made);
            }
            // H.264 shows no picture before a key frame (an IDR picture or a recovery point), so
            // those before the first need not be decoded, which is most of the time this takes.
            if (st.codecpar->codec_id == AV_CODEC_ID_H264) {
                if ((packet->flags & AV_PKT_FLAG_KEY) != 0) key_seen = true;
                decoder->skip_frame = key_seen ? AVDISCARD_DEFAULT : AVDISCARD_NONKEY;
            }
            // The decoder's errors concern the pictures it does not show.
            avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            ++fed;
        } else if (!decoder || avcodec_send_packet(decoder.get(), nullptr) < 0) {
            return {};
        }
        int received = 0;
        while ((received = avcodec_receive_frame(decoder.get(), frame.get())) != AVERROR(EAGAIN)) {
            if (received == AVERROR_EOF) return {};
            if (received < 0) break;
            FirstPicture first;
            first.time = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
            if (first.time != AV_NOPTS_VALUE) {
                if (st.start_time == AV_NOPTS_VALUE || first.time <= st.start_time) return {};
                return first;
            }
            // Of the samples that went in, the decoder holds back as many as it reorders (none
            // once drained); the earlier ones showed nothing.
            const std::int64_t held = rc < 0 ? 0 : std::max(decoder->has_b_frames, 0);
            first.lead = hidden_length(fmt, stream_index, fed - held - 1);
            return first.lead > 0 ? first : FirstPicture{};
        }
        if (rc < 0) return {};
    }
    return {};
}

}  // namespace av::detail
