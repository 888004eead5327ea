/*
 * Test fixtures that make, measure, damage and cut movies. write_clip encodes synthetic video and
 * sine-tone audio in-process into a QuickTime file. Each encoder pushes its packets into one
 * shared Timed list through drain; once the header is written, the packets are rescaled to the
 * muxer's time bases, sorted by DTS and written. The other fixtures drive the ffmpeg and ffprobe
 * command-line tools through run_command and parse their text output with listed_seconds or
 * ffprobe_fields. strict_decoding sorts a movie's video into intact, concealed or damaged,
 * damaged_copies keeps the bit-flipped copies it accepts, and cut_copy truncates files at byte
 * offsets taken from ffprobe.
 */
#include "testing/fixtures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace fqc::testing {

namespace {

// Always throws. A negative FFmpeg code adds av_strerror's text; zero or a positive code adds
// nothing.
[[noreturn]] void fail(const std::string& what, int rc = 0) {
    std::string text = "fixture: " + what;
    if (rc < 0) {
        char buf[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, buf, sizeof buf);
        text += std::string(": ") + buf;
    }
    throw std::runtime_error(text);
}

// Turns a negative FFmpeg return code into an exception that names the failed step.
void check(int rc, const std::string& what) {
    if (rc < 0) fail(what, rc);
}

// Each Box frees its pointer when the scope ends, including when fail throws part-way through
// setup.
struct CodecCtx {
    AVCodecContext* p = nullptr;
    ~CodecCtx() { avcodec_free_context(&p); }
};
struct FrameBox {
    AVFrame* p = av_frame_alloc();
    ~FrameBox() { av_frame_free(&p); }
};
struct PacketBox {
    AVPacket* p = av_packet_alloc();
    ~PacketBox() { av_packet_free(&p); }
};
// The I/O context, opened separately with avio_open, is closed before the muxer context itself is
// freed.
struct OutputBox {
    AVFormatContext* p = nullptr;
    ~OutputBox() {
        if (p && p->pb) avio_closep(&p->pb);
        avformat_free_context(p);
    }
};
struct DictBox {
    AVDictionary* p = nullptr;
    ~DictBox() { av_dict_free(&p); }
};

// An unknown pixel format name has no descriptor and counts as having no alpha.
bool has_alpha(const std::string& pix_fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(av_get_pix_fmt(pix_fmt.c_str()));
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
}

// The av_*_from_name lookups return a negative value for unknown names; that value becomes an
// exception here.
int named(int value, const char* what) {
    if (value < 0) fail(std::string("unknown name for ") + what);
    return value;
}

// MKTAG packs the first character into the lowest byte.
unsigned ffmpeg_tag(const std::string& text) {
    if (text.size() != 4) fail("a tag has four characters");
    return MKTAG(text[0], text[1], text[2], text[3]);
}

// A packet together with the time base its timestamps are currently in. The packet is owned by the
// list until write_clip frees it.
struct Timed {
    AVPacket* packet;
    AVRational time_base;
};

// Drains an encoder into `out`, with times in the stream's time base.
void drain(AVCodecContext* enc, AVFrame* frame, AVStream* st, std::vector<Timed>& out, std::int64_t duration) {
    // A null frame flushes the encoder. The loop then collects every packet ready now and returns
    // on EAGAIN or EOF, throwing on any other error.
    check(avcodec_send_frame(enc, frame), "send frame");
    for (;;) {
        AVPacket* pkt = av_packet_alloc();
        int rc = avcodec_receive_packet(enc, pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            av_packet_free(&pkt);
            return;
        }
        if (rc < 0) {
            av_packet_free(&pkt);
            fail("encode", rc);
        }
        // A zero duration is filled in, in the encoder's time base, before it is rescaled along
        // with pts and dts.
        if (pkt->duration == 0) pkt->duration = duration;
        av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        out.push_back({pkt, st->time_base});
    }
}

// Encodes all video frames before anything is muxed. The encoder and stream are returned through
// `enc` and `st`, and write_clip holds the encoder until it returns.
void encode_video(AVFormatContext* fmt, const VideoSpec& v, std::vector<Timed>& packets, CodecCtx& enc,
                  AVStream*& st) {
    const AVCodec* codec = avcodec_find_encoder_by_name(v.encoder.c_str());
    if (!codec) fail("no encoder " + v.encoder);
    const AVPixelFormat enc_fmt = av_get_pix_fmt(v.pix_fmt.c_str());
    if (enc_fmt == AV_PIX_FMT_NONE) fail("no pixel format " + v.pix_fmt);
    enc.p = avcodec_alloc_context3(codec);
    enc.p->width = v.width;
    enc.p->height = v.height;
    enc.p->pix_fmt = enc_fmt;
    // Example: timescale 30000 with frame_duration 1001 gives a time base of 1/30000 and 29.97
    // fps.
    enc.p->time_base = AVRational{1, v.timescale};
    enc.p->framerate = AVRational{v.timescale, int(v.frame_duration)};
    enc.p->gop_size = 12;
    if (!v.primaries.empty()) enc.p->color_primaries = AVColorPrimaries(named(av_color_primaries_from_name(v.primaries.c_str()), "primaries"));
    if (!v.transfer.empty()) enc.p->color_trc = AVColorTransferCharacteristic(named(av_color_transfer_from_name(v.transfer.c_str()), "transfer"));
    if (!v.matrix.empty()) enc.p->colorspace = AVColorSpace(named(av_color_space_from_name(v.matrix.c_str()), "matrix"));
    if (!v.range.empty()) enc.p->color_range = AVColorRange(named(av_color_range_from_name(v.range.c_str()), "range"));
    if (v.sar_num > 0 && v.sar_den > 0) enc.p->sample_aspect_ratio = AVRational{v.sar_num, v.sar_den};
    if (v.field_order == "progressive") enc.p->field_order = AV_FIELD_PROGRESSIVE;
    else if (v.field_order == "tt") enc.p->field_order = AV_FIELD_TT;
    else if (v.field_order == "bb") enc.p->field_order = AV_FIELD_BB;
    else if (!v.field_order.empty()) fail("unknown field order " + v.field_order);
    // Interlaced DCT is enabled only for "tt" and "bb"; progressive and empty field orders leave
    // it off.
    if (!v.field_order.empty() && v.field_order != "progressive") enc.p->flags |= AV_CODEC_FLAG_INTERLACED_DCT;
    // Containers that keep codec setup in their header need the encoder to produce a global
    // header.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    DictBox opts;
    for (const auto& [k, val] : v.options) av_dict_set(&opts.p, k.c_str(), val.c_str(), 0);
    // libx264 gets the ultrafast preset unless the spec's options name a preset of their own.
    if (v.encoder == "libx264" && !v.options.contains("preset")) av_dict_set(&opts.p, "preset", "ultrafast", 0);
    check(avcodec_open2(enc.p, codec, &opts.p), "open encoder " + v.encoder);

    st = avformat_new_stream(fmt, nullptr);
    check(avcodec_parameters_from_context(st->codecpar, enc.p), "stream parameters");
    // The muxer may still change this time base when the header is written; write_clip rescales
    // afterwards.
    st->time_base = enc.p->time_base;
    st->sample_aspect_ratio = enc.p->sample_aspect_ratio;
    if (!v.tag.empty()) st->codecpar->codec_tag = ffmpeg_tag(v.tag);
    if (v.rotation != 0) {
        // The display matrix is nine 32-bit values attached to the stream as side data.
        auto* m = reinterpret_cast<std::int32_t*>(av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
        if (!m) fail("display matrix");
        av_display_rotation_set(m, v.rotation);
    }

    const bool deep = v.deep;
    // Deep specs feed 16-bit little-endian RGBA (8 bytes per pixel), the rest 8-bit RGBA (4
    // bytes).
    const AVPixelFormat src_fmt = deep ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGBA;
    // Source and destination sizes are equal, so only the pixel format is converted; point
    // sampling and bit-exact rounding keep it deterministic.
    SwsContext* sws = sws_getContext(v.width, v.height, src_fmt, v.width, v.height, enc_fmt,
                                     SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!sws) fail("no conversion to " + v.pix_fmt);
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws_box(sws, sws_freeContext);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(enc_fmt);
    // For YUV-like targets (not RGB, at least three components), sets the output matrix and range.
    // An unspecified colorspace falls back to ITU-R 601 coefficients; otherwise the AVColorSpace
    // value is passed as the matrix index.
    if ((d->flags & AV_PIX_FMT_FLAG_RGB) == 0 && d->nb_components >= 3) {
        int matrix = enc.p->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_ITU601 : int(enc.p->colorspace);
        int full = enc.p->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
        // The RGB source is full range; the destination is full range only for JPEG range.
        // Brightness is 0, and contrast and saturation are 1 << 16, which is 1.0.
        sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(matrix), full, 0,
                                 1 << 16, 1 << 16);
    }

    FrameBox frame;
    frame.p->format = enc_fmt;
    frame.p->width = v.width;
    frame.p->height = v.height;
    // One buffer serves every frame; av_frame_make_writable copies it first if the encoder still
    // holds a reference to the previous frame.
    check(av_frame_get_buffer(frame.p, 0), "frame buffer");
    for (int i = 0; i < v.frames; ++i) {
        // Dropped indices leave gaps in the timestamps. Example: start 0, frame_duration 1001,
        // dropped {2} gives pts 0, 1001, 3003, ...
        if (std::find(v.dropped.begin(), v.dropped.end(), i) != v.dropped.end()) continue;
        std::vector<std::uint8_t> src = deep ? pattern_rgba16(v, i) : pattern_rgba8(v, i);
        const std::uint8_t* planes[4] = {src.data(), nullptr, nullptr, nullptr};
        int strides[4] = {v.width * (deep ? 8 : 4), 0, 0, 0};
        check(av_frame_make_writable(frame.p), "writable frame");
        sws_scale(sws, planes, strides, 0, v.height, frame.p->data, frame.p->linesize);
        // pts is in the encoder's time base, 1/timescale.
        frame.p->pts = v.start + std::int64_t(i) * v.frame_duration;
        frame.p->color_primaries = enc.p->color_primaries;
        frame.p->color_trc = enc.p->color_trc;
        frame.p->colorspace = enc.p->colorspace;
        frame.p->color_range = enc.p->color_range;
        // The interlaced flags are set on each frame only for "tt" or "bb".
        if (enc.p->field_order == AV_FIELD_TT || enc.p->field_order == AV_FIELD_BB) {
            frame.p->interlaced_frame = 1;
            frame.p->top_field_first = enc.p->field_order == AV_FIELD_TT;
        }
        drain(enc.p, frame.p, st, packets, v.frame_duration);
    }
    // Flushes the encoder so its delayed packets, such as reordered B-frames, are collected.
    drain(enc.p, nullptr, st, packets, v.frame_duration);
}

// Uses the first sample format the codec lists; only S16, FLT and S32, packed or planar, are
// filled, and any other fails.
void encode_audio(AVFormatContext* fmt, const AudioSpec& a, std::vector<Timed>& packets) {
    const AVCodec* codec = avcodec_find_encoder_by_name(a.encoder.c_str());
    if (!codec || !codec->sample_fmts) fail("no audio encoder " + a.encoder);
    CodecCtx enc;
    enc.p = avcodec_alloc_context3(codec);
    enc.p->sample_fmt = codec->sample_fmts[0];
    enc.p->sample_rate = a.sample_rate;
    av_channel_layout_default(&enc.p->ch_layout, a.channels);
    enc.p->time_base = AVRational{1, a.sample_rate};
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc.p->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(enc.p, codec, nullptr), "open encoder " + a.encoder);
    AVStream* st = avformat_new_stream(fmt, nullptr);
    check(avcodec_parameters_from_context(st->codecpar, enc.p), "audio parameters");
    st->time_base = enc.p->time_base;

    // Encoders that take any frame size report 0; 1024 samples per frame is used then.
    const int frame_size = enc.p->frame_size > 0 ? enc.p->frame_size : 1024;
    // Example: 1.5 s at 48000 Hz is 72000 samples, i.e. 70 full 1024-sample frames and a last one
    // of 320.
    const std::int64_t total = std::int64_t(std::llround(a.seconds * a.sample_rate));
    FrameBox frame;
    frame.p->format = enc.p->sample_fmt;
    frame.p->sample_rate = a.sample_rate;
    check(av_channel_layout_copy(&frame.p->ch_layout, &enc.p->ch_layout), "layout");
    // The buffer is sized for a full frame; nb_samples is lowered only for the short last frame.
    frame.p->nb_samples = frame_size;
    check(av_frame_get_buffer(frame.p, 0), "audio buffer");
    const bool planar = av_sample_fmt_is_planar(enc.p->sample_fmt);
    for (std::int64_t at = 0; at < total; at += frame_size) {
        const int n = int(std::min<std::int64_t>(frame_size, total - at));
        check(av_frame_make_writable(frame.p), "writable audio");
        frame.p->nb_samples = n;
        for (int s = 0; s < n; ++s) {
            // Amplitude is a quarter of full scale. The phase comes from the absolute sample
            // index, so the tone runs on smoothly across frames.
            const double value = 0.25 * std::sin(2 * M_PI * a.frequency * double(at + s) / a.sample_rate);
            for (int c = 0; c < a.channels; ++c) {
                const int plane = planar ? c : 0;
                // Planar formats use one plane per channel at index s; packed formats interleave
                // channels at s * channels + c.
                const int slot = planar ? s : s * a.channels + c;
                switch (enc.p->sample_fmt) {
                    case AV_SAMPLE_FMT_S16:
                    case AV_SAMPLE_FMT_S16P:
                        reinterpret_cast<std::int16_t*>(frame.p->data[plane])[slot] = std::int16_t(value * 32767);
                        break;
                    case AV_SAMPLE_FMT_FLT:
                    case AV_SAMPLE_FMT_FLTP:
                        reinterpret_cast<float*>(frame.p->data[plane])[slot] = float(value);
                        break;
                    case AV_SAMPLE_FMT_S32:
                    case AV_SAMPLE_FMT_S32P:
                        reinterpret_cast<std::int32_t*>(frame.p->data[plane])[slot] = std::int32_t(value * 2147483647.0);
                        break;
                    default: fail("unsupported sample format for " + a.encoder);
                }
            }
        }
        // pts counts samples, since the time base is 1/sample_rate.
        frame.p->pts = at;
        drain(enc.p, frame.p, st, packets, n);
    }
    // The flush passes duration 0, so packets that come out of it without a duration keep 0.
    drain(enc.p, nullptr, st, packets, 0);
}

}  // namespace

// Row-major, 4 bytes per pixel. Example (x=1, y=0, index=0): R=37, G=3, B=101, A=255-9=246, or 255
// when the pixel format has no alpha.
std::vector<std::uint8_t> pattern_rgba8(const VideoSpec& v, int index) {
    std::vector<std::uint8_t> out(std::size_t(v.width) * v.height * 4);
    const bool alpha = has_alpha(v.pix_fmt);
    for (int y = 0; y < v.height; ++y) {
        for (int x = 0; x < v.width; ++x) {
            std::uint8_t* p = &out[(std::size_t(y) * v.width + x) * 4];
            if (v.solid) {
                std::memcpy(p, v.solid->data(), 4);
            } else {
                p[0] = std::uint8_t(x * 37 + index * 11);
                p[1] = std::uint8_t(y * 59 + index * 7 + 3);
                p[2] = std::uint8_t(x * y * 13 + index * 29 + 101);
                p[3] = std::uint8_t(255 - ((x + 2 * y + index) * 9 & 127));
            }
            if (!alpha) p[3] = 255;
        }
    }
    return out;
}

std::vector<std::uint8_t> pattern_rgba16(const VideoSpec& v, int index) {
    std::vector<std::uint8_t> out(std::size_t(v.width) * v.height * 8);
    const bool alpha = has_alpha(v.pix_fmt);
    for (int y = 0; y < v.height; ++y) {
        for (int x = 0; x < v.width; ++x) {
            std::uint16_t c[4];
            if (v.solid) {
                // Scaling by 257 maps 8-bit solid values onto the full 16-bit range, 255 to 65535.
                for (int k = 0; k < 4; ++k) c[k] = std::uint16_t((*v.solid)[k] * 257);
            } else {
                // Values that are not multiples of 257, so an 8-bit path shows.
                c[0] = std::uint16_t(x * 4099 + index * 1013 + 5);
                c[1] = std::uint16_t(y * 7919 + index * 331 + 17);
                c[2] = std::uint16_t((x * 31 + y * 17) * 613 + index * 7);
                c[3] = std::uint16_t(65535 - ((x + y + index) * 1237 & 0x7fff));
            }
            if (!alpha) c[3] = 65535;
            // Each component is written low byte first, matching RGBA64LE.
            std::uint8_t* p = &out[(std::size_t(y) * v.width + x) * 8];
            for (int k = 0; k < 4; ++k) {
                p[2 * k] = std::uint8_t(c[k] & 0xff);
                p[2 * k + 1] = std::uint8_t(c[k] >> 8);
            }
        }
    }
    return out;
}

// Always uses the MOV muxer. All streams are encoded into memory first; then the file is opened,
// the header written and the packets sorted and written. Packets are freed on both the normal and
// the exception path.
void write_clip(const std::filesystem::path& path, const ClipSpec& spec) {
    av_log_set_level(AV_LOG_QUIET);
    OutputBox out;
    check(avformat_alloc_output_context2(&out.p, nullptr, "mov", path.string().c_str()), "output");
    std::vector<Timed> packets;
    CodecCtx video_enc;
    AVStream* video = nullptr;
    try {
        if (spec.video) encode_video(out.p, *spec.video, packets, video_enc, video);
        for (const AudioSpec& a : spec.audio) encode_audio(out.p, a, packets);

        DictBox opts;
        // Asks the muxer to keep the video track at the spec's timescale.
        if (spec.video) av_dict_set_int(&opts.p, "video_track_timescale", spec.video->timescale, 0);
        check(avio_open(&out.p->pb, path.string().c_str(), AVIO_FLAG_WRITE), "open " + path.string());
        check(avformat_write_header(out.p, &opts.p), "header");
        // The muxer may choose other time bases at the header.
        for (Timed& t : packets) {
            AVStream* st = out.p->streams[t.packet->stream_index];
            av_packet_rescale_ts(t.packet, t.time_base, st->time_base);
            t.time_base = st->time_base;
        }
        // Sorts by DTS across streams, comparing across time bases. Equal DTS keep their encoding
        // order, so video packets precede audio packets that have the same time.
        std::stable_sort(packets.begin(), packets.end(), [](const Timed& a, const Timed& b) {
            return av_compare_ts(a.packet->dts, a.time_base, b.packet->dts, b.time_base) < 0;
        });
        for (Timed& t : packets) {
            // av_write_frame rather than the interleaving call, because the packets are already in
            // order.
            check(av_write_frame(out.p, t.packet), "write packet");
        }
        check(av_write_trailer(out.p), "trailer");
    } catch (...) {
        for (Timed& t : packets) av_packet_free(&t.packet);
        throw;
    }
    for (Timed& t : packets) av_packet_free(&t.packet);
}

// Builds a name of exactly `bytes` bytes including ".mov": repeats a 3-byte UTF-8 character while
// it fits, then pads with 'a'. Example: 12 bytes gives two characters (6 bytes), "aa" and ".mov".
std::string cjk_file_name(std::size_t bytes) {
    const std::string character = "\xe6\x98\xa0";
    std::string name;
    while (name.size() + character.size() + 4 <= bytes) name += character;
    name.append(bytes - 4 - name.size(), 'a');
    return name + ".mov";
}

void write_transport_stream(const std::filesystem::path& path, const TransportStreamSpec& spec) {
    // Example: 300 frames at 30000/1001 fps last 10.01 s.
    const double seconds = spec.frames * 1001.0 / 30000.0;
    const double delay = spec.audio_delay.value_or(0);
    const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
    // Restarts timestamps at 0 and adds a non-negative offset in seconds. A negative delay
    // therefore moves the video later, while a positive one moves the audio later.
    auto shifted = [](double by) { return "PTS-STARTPTS+" + std::to_string(std::max(by, 0.0)) + "/TB"; };
    std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size + ":r=30000/1001";
    std::string graph = "[0:v]trim=end_frame=" + std::to_string(spec.frames) +
                        ",geq=lum='lum(X,Y)*0.5+mod(N*37,128)':cb='cb(X,Y)':cr='cr(X,Y)'," +
                        (spec.grain ? "noise=alls=60:allf=t," : "") + "setpts=" + shifted(-delay) + "[v]";
    std::string maps = " -map '[v]'";
    if (spec.audio_delay) {
        command += " -f lavfi -i sine=sample_rate=48000";
        // The tone is trimmed so that, after its delay, it ends together with the video.
        graph += ";[1:a]atrim=duration=" + std::to_string(seconds - delay) + ",asetpts=" + shifted(delay) + "[a]";
        // The audio codec option is added only when there is an audio input.
        maps += " -map '[a]' " + spec.audio_codec;
    }
    run_command(command + " -filter_complex \"" + graph + "\"" + maps + " " + spec.video_codec + " " + shell_quoted(path));
}

const std::vector<FlashAndBeepSource>& flash_and_beep_sources() {
    // Entries that omit the trailing fields take FlashAndBeepSource's defaults.
    static const std::vector<FlashAndBeepSource> sources = {
        {"Matroska, H.264 and AAC", "aac.mkv", "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
        {"Matroska at 23.976 fps, H.264 and AAC", "aac 23.976.mkv", "-c:v libx264 -pix_fmt yuv420p -c:a aac", "24000/1001"},
        {"Matroska, H.264 and Opus", "opus.mkv", "-c:v libx264 -pix_fmt yuv420p -c:a libopus", "25", 48000, true},
        {"WebM, VP9 and Opus", "vp9.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus", "25", 48000, true},
        {"WebM, VP8 and Opus", "vp8.webm", "-c:v libvpx -deadline realtime -c:a libopus", "25", 48000, true},
        {"MPEG-TS, H.264 and AAC", "aac.ts", "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
        {"MPEG-TS, H.264 and MP2", "mp2.ts", "-c:v libx264 -pix_fmt yuv420p -c:a mp2"},
        {"M2TS, H.264 and AC-3", "ac3.m2ts", "-c:v libx264 -pix_fmt yuv420p -c:a ac3"},
        {"MPEG program stream, MPEG-2 and MP2", "mp2.mpg", "-c:v mpeg2video -bf 2 -q:v 3 -c:a mp2"},
        {"FLV, H.264 and AAC", "aac.flv", "-c:v libx264 -pix_fmt yuv420p -c:a aac", "25", 44100},
    };
    return sources;
}

void write_flash_and_beep(const std::filesystem::path& path, const FlashAndBeepSource& source) {
    const std::string rate = source.rate;
    const std::string frame = "(1/(" + rate + "))";
    // The tone plays from 1 s to 1.2 s of a 3 s input. The box is enabled only up to half a frame
    // after 1 s, so only the picture at 1 s (the 25th at 25 fps) is white.
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=96x64:r=" + rate +
                " -f lavfi -i \"aevalsrc='if(between(t,1,1.2),0.5*sin(2*PI*1000*t),0)':s=" +
                std::to_string(source.sample_rate) +
                ":d=3\" -filter_complex \"[0:v]trim=duration=3,geq=lum='lum(X,Y)*0.5+mod(N*37,128)':cb='cb(X,Y)':cr='cr(X,Y)',"
                "drawbox=c=white:t=fill:enable='between(t,1,1+0.5*" + frame + ")'[v]\" -map '[v]' -map 1:a " + source.codecs +
                " " + shell_quoted(path));
    // A QuickTime movie's edit lists start both tracks at its own zero.
    const bool own_zero = path.extension() == ".mp4" || path.extension() == ".mov";
    // Outside MP4 and MOV, the video must start more than 0 s and at most 0.5 s after the sound,
    // or this throws.
    const double lead = stream_start(path, "v:0") - stream_start(path, "a:0");
    if (!own_zero && !(lead > 0 && lead <= 0.5)) fail(path.string() + " does not start its video a moment after its sound");
}

std::vector<double> sound_onsets(const std::filesystem::path& movie) {
    // silencedetect reports on stderr, hence 2>&1. -copyts keeps container times, so each
    // silence_end is an onset on the movie's own clock.
    const std::string log = run_command("ffmpeg -nostdin -v info -copyts -i " + shell_quoted(movie) +
                                        " -map 0:a:0 -af silencedetect=n=-30dB:d=0.05 -f null - 2>&1");
    std::vector<double> onsets;
    const std::string mark = "silence_end: ";
    // Searching again from at + 1 finds each later occurrence of the mark.
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        onsets.push_back(std::stod(log.substr(at + mark.size())));
    }
    return onsets;
}

double sound_onset(const std::filesystem::path& movie) {
    const std::vector<double> onsets = sound_onsets(movie);
    if (onsets.empty()) fail("no sound after silence in " + movie.string());
    return onsets.front();
}

// One number per line; blank and "N/A" lines are skipped, while any other non-numeric line makes
// std::stod throw.
std::vector<double> listed_seconds(const std::string& text) {
    std::vector<double> times;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && !line.starts_with("N/A")) times.push_back(std::stod(line));
        start = end + 1;
    }
    return times;
}

std::vector<double> picture_times(const std::filesystem::path& movie) {
    return listed_seconds(run_command("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time "
                                    "-of csv=p=0 " + shell_quoted(movie)));
}

// Sorted, so the result is in presentation order whatever order the packets came in.
std::vector<double> packet_times(const std::filesystem::path& movie, const std::string& selector) {
    std::vector<double> times = listed_seconds(run_command("ffprobe -v error -select_streams " + selector +
                                                         " -show_entries packet=pts_time -of csv=p=0 " + shell_quoted(movie)));
    std::sort(times.begin(), times.end());
    return times;
}

// Decodes the best video stream single-threaded with errors made fatal. Any failure to open,
// probe, read or send, or a frame with error flags other than concealment or the corrupt flag,
// means damaged. Frames with only concealment flags mean concealed; otherwise intact.
Decoding strict_decoding(const std::filesystem::path& movie) {
    av_log_set_level(AV_LOG_QUIET);
    constexpr Decoding damaged = Decoding::damaged;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, movie.c_str(), nullptr, nullptr) < 0) return damaged;
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
        raw, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(raw, nullptr) < 0) return damaged;
    const int index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return damaged;
    const AVCodec* codec = avcodec_find_decoder(raw->streams[index]->codecpar->codec_id);
    if (!codec) return damaged;
    CodecCtx decoder;
    decoder.p = avcodec_alloc_context3(codec);
    if (!decoder.p || avcodec_parameters_to_context(decoder.p, raw->streams[index]->codecpar) < 0) return damaged;
    decoder.p->thread_count = 1;
    decoder.p->err_recognition |= AV_EF_EXPLODE;
    if (avcodec_open2(decoder.p, codec, nullptr) < 0) return damaged;
    PacketBox packet;
    FrameBox frame;
    Decoding found = Decoding::intact;
    // Receives first; EAGAIN means one more packet is needed. Once the demuxer hits EOF a flush is
    // sent, and EAGAIN after that counts as damaged.
    for (bool draining = false;;) {
        int rc = avcodec_receive_frame(decoder.p, frame.p);
        if (rc == 0) {
            // Masking out the concealment bit leaves only the errors that count as damage.
            const int errors = frame.p->decode_error_flags & ~FF_DECODE_ERROR_CONCEALMENT_ACTIVE;
            if (errors != 0 || (frame.p->flags & AV_FRAME_FLAG_CORRUPT) != 0) return damaged;
            if (frame.p->decode_error_flags != 0) found = Decoding::concealed;
            av_frame_unref(frame.p);
            continue;
        }
        if (rc == AVERROR_EOF) return found;
        if (rc != AVERROR(EAGAIN) || draining) return damaged;
        rc = av_read_frame(raw, packet.p);
        if (rc == AVERROR_EOF) {
            draining = true;
            rc = avcodec_send_packet(decoder.p, nullptr);
        } else if (rc < 0) {
            return damaged;
        } else if (packet.p->stream_index != index) {
            av_packet_unref(packet.p);
            continue;
        } else {
            rc = avcodec_send_packet(decoder.p, packet.p);
            av_packet_unref(packet.p);
        }
        if (rc < 0) return damaged;
    }
}

// Each attempt flips one bit in the middle half of a fresh copy, for at most 400 attempts. The
// fixed seed gives the same flips every run. Copies that decode intact, or damaged when
// concealed_only is set, are deleted. Names are numbered by copies kept so far, so a deleted name
// is reused.
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& movie, int count, bool concealed_only) {
    std::string bytes;
    {
        std::ifstream in(movie, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (bytes.size() < 4) fail("no movie to damage at " + movie.string());
    std::mt19937 flips(20240611);
    std::vector<std::filesystem::path> copies;
    for (int attempt = 0; attempt < 400 && int(copies.size()) < count; ++attempt) {
        std::string damaged = bytes;
        // Example: a 1000-byte file gets its flip at an offset between 250 and 749.
        const std::size_t at = bytes.size() / 4 + flips() % (bytes.size() / 2);
        damaged[at] = char(damaged[at] ^ (1 << (flips() % 8)));
        const auto copy = movie.parent_path() / (movie.stem().string() + " damaged " + std::to_string(copies.size()) +
                                                 movie.extension().string());
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << damaged;
        const Decoding found = strict_decoding(copy);
        if (found == Decoding::concealed || (found == Decoding::damaged && !concealed_only)) {
            copies.push_back(copy);
        } else {
            std::filesystem::remove(copy);
        }
    }
    return copies;
}

// Parses ffprobe's "pts,size,pos" lines and skips lines with fewer than two commas. Takes the last
// packet in file order and counts the packets with a smaller pts; when the last pts is N/A that
// count stays 0.
LastPacket last_video_packet(const std::filesystem::path& movie) {
    std::istringstream lines(run_command("ffprobe -v error -select_streams v:0 -show_entries packet=pts,size,pos -of csv=p=0 " +
                                         shell_quoted(movie)));
    // Each line: pts (or N/A), size, pos.
    std::vector<std::array<std::string, 3>> packets;
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(','), second = line.find(',', first + 1);
        if (second == std::string::npos) continue;
        packets.push_back({line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    if (packets.empty()) fail("no video packet in " + movie.string());
    const auto& last = packets.back();
    LastPacket out{std::stoul(last[2]), std::stoul(last[1]), 0};
    if (last[0] == "N/A") return out;
    for (const auto& p : packets) out.shown_before += p[0] != "N/A" && std::stoll(p[0]) < std::stoll(last[0]) ? 1 : 0;
    return out;
}

// Copies the first `bytes` bytes, or the whole file when it is shorter, since gcount trims the
// buffer. The copy goes beside the movie under `name`, overwriting any file there.
std::filesystem::path cut_copy(const std::filesystem::path& movie, std::size_t bytes, const std::string& name) {
    std::string kept(bytes, '\0');
    std::ifstream in(movie, std::ios::binary);
    in.read(kept.data(), std::streamsize(bytes));
    kept.resize(std::size_t(in.gcount()));
    const auto copy = movie.parent_path() / name;
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << kept;
    return copy;
}

// Remuxes the stream into an MP4 with its index first, then makes three cuts: 60 bytes into the
// last video packet of the TS, half way through it, and half way through the MP4's last video
// packet. Example: pos 500000, size 4000 gives 500060 and 502000.
std::vector<std::filesystem::path> cut_off_copies(const std::filesystem::path& ts) {
    const std::string stem = (ts.parent_path() / ts.stem()).string();
    const std::filesystem::path mp4 = stem + " faststart.mp4";
    run_command("ffmpeg -v error -y -i " + shell_quoted(ts) + " -c copy -movflags +faststart " + shell_quoted(mp4));
    const LastPacket in_ts = last_video_packet(ts), in_mp4 = last_video_packet(mp4);
    const std::string name = ts.stem().string();
    return {cut_copy(ts, in_ts.pos + 60, name + " cut early.ts"),
            cut_copy(ts, in_ts.pos + in_ts.size / 2, name + " cut half way.ts"),
            cut_copy(mp4, in_mp4.pos + in_mp4.size / 2, name + " cut half way.mp4")};
}

std::string shell_quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits each line at its first '=', so values may contain '='. Lines without one are ignored, and
// a repeated key keeps its last value.
std::map<std::string, std::string> ffprobe_fields(const std::string& text) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return values;
}

std::map<std::string, std::string> probe_stream(const std::filesystem::path& movie, const std::string& selector,
                                                const std::string& entries) {
    return ffprobe_fields(run_command("ffprobe -v error -select_streams " + selector + " -show_entries stream=" +
                                      entries + " -of default=nw=1 " + shell_quoted(movie)));
}

// Throws when start_time is absent (at) or reads N/A (std::stod).
double stream_start(const std::filesystem::path& movie, const std::string& selector) {
    return std::stod(probe_stream(movie, selector, "start_time").at("start_time"));
}

// head -n 1 keeps only the first picture's line. An N/A time or start counts as 0 before the start
// is subtracted.
double first_picture_time(const std::filesystem::path& movie) {
    const std::string probe = "ffprobe -v error -of default=nw=1 ";
    const auto first = ffprobe_fields(run_command(probe + "-select_streams v:0 -show_entries frame=best_effort_timestamp_time " +
                                                  shell_quoted(movie) + " | head -n 1"));
    const auto start = ffprobe_fields(run_command(probe + "-show_entries format=start_time " + shell_quoted(movie)));
    // A raw stream's container names no start: its clock starts at 0, and pictures FFmpeg cannot
    // time at all (a raw stream it knows no duration for) are counted from there.
    const std::string origin = start.at("start_time"), time = first.at("best_effort_timestamp_time");
    return (time == "N/A" ? 0.0 : std::stod(time)) - (origin == "N/A" ? 0.0 : std::stod(origin));
}

// -count_packets reads the whole file to count the packets of the selected stream.
int packet_count(const std::filesystem::path& movie, const std::string& selector) {
    return std::stoi(ffprobe_fields(run_command("ffprobe -v error -count_packets -select_streams " + selector +
                                                " -show_entries stream=nb_read_packets -of default=nw=1 " +
                                                shell_quoted(movie)))
                         .at("nb_read_packets"));
}

// Reads only the command's standard output. If popen fails, the default CommandRun is returned
// unchanged.
CommandRun run_shell(const std::string& command) {
    CommandRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.out.append(buf, n);
    const int status = pclose(pipe);
    // A child ended by a signal has no exit status and reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Any non-zero status throws with the command's text; otherwise its standard output is returned.
std::string run_command(const std::string& command) {
    CommandRun run = run_shell(command);
    if (run.status != 0) throw std::runtime_error("fixture: command failed: " + command);
    return std::move(run.out);
}

}  // namespace fqc::testing
