#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/av/cut_ends.hpp"
#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/movie_clock.hpp"
#include "platform/av/sample_checks.hpp"

// Track ends read from a file's last samples. FFmpeg estimates a program stream's duration from
// the last packet that carries a presentation time, and a raw stream's from its bit rate, if at
// all; AVI keeps no presentation times, and its header's duration ends where the last picture is
// decoded, not where the readers present it; FLV's header counts from its clock's 0. So the ends
// are read again here, from a short stretch at the end of the file, stamped as the readers stamp
// the samples. Where that cannot be done (a raw stream too large to count), the asset's duration
// stays FFmpeg's estimate, and says so.
namespace av::detail {

namespace {

// The first stretch read, as FFmpeg's own estimate starts; each retry reads four times as far,
// up to the last, which a file smaller than it is read whole.
constexpr std::int64_t first_window = 256 << 10;
constexpr std::int64_t last_window = 16 << 20;
// Enough samples to tell one frame rate from another that differs by a thousandth.
constexpr std::size_t max_kept_offsets = 4096;

// One stream's samples in the stretch read, stamped as the readers stamp them. Without
// reordering, the sample's own time, else FFmpeg's decode time, else the time before plus its
// duration. A decoder that holds back `delay` pictures hands out what carries no time of its own
// by decode times, and presents the last picture that many samples after the last is decoded, so
// there the decode times are stamped, and the last presentation time stands beside them.
struct Ends {
    Stamps stamps;
    // One frame at the stream's rate, for a sample that names no duration.
    std::int64_t step = 0;
    std::int64_t delay = 0;
    // Decode times FFmpeg fills in on its own count from where it started reading, which after a
    // jump into the middle of a file is no time of the file's; only the reader's own pass from the
    // start, and containers that store decode times (AVI), have such times to trust.
    bool lone_decode_times = false;
    // After a jump into the middle of a file the first stamped packets are no sample's own: the
    // tail of a sample cut in two takes the time of the one after it, and FFmpeg counts on from
    // there. Samples are taken from the second packet that carries a time on.
    int stamps_to_wait = 0;
    std::int64_t last = AV_NOPTS_VALUE;
    std::int64_t presented_end = AV_NOPTS_VALUE;
    // Each sample that kept its own time, as far from the first of its run of such samples.
    std::vector<std::int64_t> kept_offsets;
    std::int64_t run_start = AV_NOPTS_VALUE;
    // The stream's samples up to the last one stamped, where the stretch starts at a known count
    // (the file's start, a container's last indexed sample); -1 elsewhere. And where the reader
    // stamps a stream's first picture that carries no time of its own.
    std::int64_t counted = -1;
    std::int64_t reader_start = AV_NOPTS_VALUE;
    bool seen = false;
    // A packet out of line with the ones before it waits for the next one, which tells where it
    // belongs (Stamps).
    struct Sample {
        std::int64_t pts, dts, duration;
    };
    std::optional<Sample> waiting;
    // Every picture carries its presentation time (Matroska), and the decode times are only
    // FFmpeg's reconstruction, which a stray time unsettles: the last presented picture ends it.
    bool presentations_stamped = false;
    // The presentation times of the latest samples in decoding order, by count, and how far the
    // stamps moved the last one's time, to tell where the file's end left a hole among the
    // pictures still in reordering (cut_hole).
    RecentTimes recent;
    std::int64_t last_shift = AV_NOPTS_VALUE;

    // The latest sample, held until another of its stream shows that the file went on: where none
    // does and the end of the file cut it short, the readers drop it. Where it starts in the file,
    // and whether it holds fewer bytes than it should.
    std::optional<Sample> latest;
    std::int64_t latest_pos = -1;
    bool latest_short = false;

    void add(const AVPacket& packet, bool short_of_bytes) {
        seen = true;
        if (stamps_to_wait > 0 && (packet.pts == AV_NOPTS_VALUE || packet.pos < 0 || --stamps_to_wait > 0)) return;
        if (latest) take(*latest);
        latest = Sample{packet.pts, packet.dts, packet.duration > 0 ? packet.duration : step};
        latest_pos = packet.pos;
        latest_short = short_of_bytes;
    }
    void take(const Sample& sample) {
        if (waiting) {
            const auto [own, guess] = times(sample);
            place(*waiting, own != AV_NOPTS_VALUE ? own : guess);
            waiting.reset();
        }
        const auto [own, guess] = times(sample);
        if (stamps.out_of_line(own, guess)) {
            waiting = sample;
        } else {
            place(sample, AV_NOPTS_VALUE);
        }
    }
    // Places the last packet, which has no other to tell where it belongs, unless the end of the
    // file cut it short: by its own bytes, or as its container shows (`cut`).
    void finish(bool cut) {
        if (latest && !latest_short && !cut) take(*latest);
        latest.reset();
        if (waiting) place(*waiting, AV_NOPTS_VALUE);
        waiting.reset();
    }
    // The own time and the guess a packet is stamped by: without reordering its presentation time,
    // else, and for what carries no time of its own, its decode time.
    std::pair<std::int64_t, std::int64_t> times(const Sample& sample) const {
        const bool carried = sample.pts != AV_NOPTS_VALUE || lone_decode_times;
        const std::int64_t decoded = carried ? sample.dts : AV_NOPTS_VALUE;
        return {delay == 0 ? sample.pts : AV_NOPTS_VALUE, decoded};
    }
    void place(const Sample& sample, std::int64_t following) {
        const auto [own, guess] = times(sample);
        const std::int64_t t = stamps.next(own, guess, sample.duration, following);
        if (t != AV_NOPTS_VALUE) {
            std::int64_t offset = 0;
            if (!stamps.kept_own_time()) {
                run_start = AV_NOPTS_VALUE;
            } else if (run_start == AV_NOPTS_VALUE) {
                run_start = t;
            } else if (kept_offsets.size() < max_kept_offsets && !__builtin_sub_overflow(t, run_start, &offset)) {
                kept_offsets.push_back(offset);
            }
            last = t;
            if (counted >= 0) ++counted;
        }
        if (delay > 0) {
            recent.push(sample.pts);
            if (t == AV_NOPTS_VALUE || guess == AV_NOPTS_VALUE || __builtin_sub_overflow(t, guess, &last_shift)) {
                last_shift = AV_NOPTS_VALUE;
            }
        }
        // A picture is presented where its decode time was placed, as far after it as the
        // container says, unless further than reordering could hold it back (a stray stamp).
        if (delay == 0 || sample.pts == AV_NOPTS_VALUE || sample.duration <= 0) return;
        std::int64_t shift = 0, reorder = 0, held = 0, presented = 0, end = 0;
        if (t != AV_NOPTS_VALUE && guess != AV_NOPTS_VALUE &&
            (__builtin_sub_overflow(t, guess, &shift) || __builtin_sub_overflow(sample.pts, guess, &reorder) || reorder < 0 ||
             (step > 0 && (__builtin_mul_overflow(step, 2 * delay + 2, &held) || reorder > held)))) {
            return;
        }
        if (__builtin_add_overflow(sample.pts, shift, &presented) || __builtin_add_overflow(presented, sample.duration, &end)) {
            return;
        }
        presented_end = presented_end == AV_NOPTS_VALUE ? end : std::max(presented_end, end);
    }
    bool anchored() const { return last != AV_NOPTS_VALUE; }
    // The track ends with the last picture before a hole the file's end left, as the readers end it.
    std::int64_t end() const {
        const std::int64_t whole = whole_end();
        if (delay == 0 || whole == AV_NOPTS_VALUE || last_shift == AV_NOPTS_VALUE) return whole;
        const CutHole hole = recent.hole(delay, step);
        std::int64_t kept = 0;
        if (hole.kept_end == AV_NOPTS_VALUE || __builtin_add_overflow(hole.kept_end, last_shift, &kept)) return whole;
        return std::min(whole, kept);
    }
    std::int64_t whole_end() const {
        std::int64_t end = presented_end, held = 0, last_end = 0;
        const std::int64_t duration = stamps.last_duration();
        if (delay > 0 && counted >= 0 && counted <= delay) {
            // No more pictures than the decoder holds back: none was reordered, and all come out
            // as the decoder is drained, with no decode time left to stamp them, one after another
            // from the reader's first stamp.
            std::int64_t length = 0, drained = 0;
            if (reader_start != AV_NOPTS_VALUE && duration > 0 && !__builtin_mul_overflow(duration, counted, &length) &&
                !__builtin_add_overflow(reader_start, length, &drained)) {
                end = end == AV_NOPTS_VALUE ? drained : std::max(end, drained);
            }
            return end;
        }
        if (presentations_stamped && end != AV_NOPTS_VALUE) return end;
        if (anchored() && duration > 0 && !__builtin_mul_overflow(duration, delay + 1, &held) &&
            !__builtin_add_overflow(last, held, &last_end)) {
            end = end == AV_NOPTS_VALUE ? last_end : std::max(end, last_end);
        }
        return end;
    }
};

// Whether a stream becomes one of the asset's tracks, whose end the stretch must show.
bool is_movie_track(const AVStream& st) {
    const AVMediaType type = st.codecpar->codec_type;
    return (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && (st.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

// Reads every packet from where the demuxer stands to the end of the file. `from_start`: the
// stretch is the whole file, read as the readers read it, each stream stamped from its first
// stamp. `stored_decode_times`: the container stores a decode time with every sample. Stream
// `indexed` starts the stretch at its sample number `indexed_sample`.
std::vector<Ends> read_to_end(AVFormatContext& fmt, Time origin, bool from_start, bool stored_decode_times,
                              int indexed = -1, std::int64_t indexed_sample = 0) {
    std::vector<Ends> ends;
    Packet packet(av_packet_alloc());
    if (!packet) return ends;
    const auto ends_of = [&](unsigned index) -> Ends& {
        while (ends.size() <= index) {
            const AVStream& st = *fmt.streams[ends.size()];
            Ends e;
            // Where the container counts frames, the readers move each picture back to its
            // sample's place, so the pictures end where the samples do.
            const bool reordered = st.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !counts_frames(fmt);
            e.delay = reordered ? std::max(st.codecpar->video_delay, 0) : 0;
            e.lone_decode_times = from_start || stored_decode_times;
            e.stamps_to_wait = from_start || stored_decode_times ? 0 : 2;
            e.counted = from_start ? 0 : int(ends.size()) == indexed ? indexed_sample : -1;
            e.reader_start = first_stamp(st, origin_in(origin, st.time_base));
            e.step = frame_step(st);
            // The first picture a reader stamps from the stream's start comes out `delay` samples
            // after the first is decoded.
            std::int64_t start = AV_NOPTS_VALUE, held = 0, first = 0;
            if (from_start && !__builtin_mul_overflow(e.step, e.delay, &held) &&
                !__builtin_sub_overflow(e.reader_start, held, &first)) {
                start = first;
            }
            e.stamps.reset(start, e.step, clock_rule(fmt, st));
            ends.push_back(e);
        }
        return ends[index];
    };
    // Read as the readers read them: every track on the movie's clock.
    MovieClock clock;
    clock.reset(fmt);
    while (clock.read(fmt, *packet) >= 0) {
        const unsigned index = unsigned(packet->stream_index);
        if (index < fmt.nb_streams) ends_of(index).add(*packet, short_of_its_bytes(*fmt.streams[index]->codecpar, *packet));
        av_packet_unref(packet.get());
    }
    const std::int64_t size = fmt.pb ? avio_size(fmt.pb) : -1;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        Ends& e = ends[i];
        const AVStream& st = *fmt.streams[i];
        e.finish(e.latest && st.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && is_transport_stream(fmt) &&
                 transport_stream_cuts_short(fmt, st.id, e.latest_pos, size));
    }
    return ends;
}

std::map<int, SampleEnd> found(const std::vector<Ends>& ends) {
    std::map<int, SampleEnd> out;
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (const std::int64_t end = ends[i].end(); ends[i].seen && end != AV_NOPTS_VALUE) {
            out[int(i)] = SampleEnd{end, ends[i].kept_offsets};
        }
    }
    return out;
}

// Whether the first picture FFmpeg hands out carries no presentation time (AVI with B-frames).
bool pictures_unstamped(AVFormatContext& fmt) {
    Packet packet(av_packet_alloc());
    if (!packet) return false;
    // The packets FFmpeg's probe kept come first; a video stream shows within them.
    for (int read = 0; read < 256 && av_read_frame(&fmt, packet.get()) >= 0; ++read) {
        const bool video = unsigned(packet->stream_index) < fmt.nb_streams &&
                           fmt.streams[packet->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        const bool unstamped = packet->pts == AV_NOPTS_VALUE;
        av_packet_unref(packet.get());
        if (video) return unstamped;
    }
    return false;
}

// A container with a duration of its own and an index: from the video stream's last indexed
// sample on, so nothing but the last samples is read. `every_sample`: the index lists every sample
// with its decode time (AVI), so the stretch starts at a known count; otherwise it lists key frames
// (Matroska's cues). An index that stops short of the file's last stretch (one FFmpeg builds only
// as it reads) tells nothing.
std::map<int, SampleEnd> ends_from_index(AVFormatContext& fmt, Time origin, std::int64_t size, bool every_sample) {
    for (unsigned i = 0; i < fmt.nb_streams; ++i) {
        AVStream& st = *fmt.streams[i];
        if (st.codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        const int count = avformat_index_get_entries_count(&st);
        const AVIndexEntry* last = count > 0 ? avformat_index_get_entry(&st, count - 1) : nullptr;
        if (!last || last->pos < size - last_window ||
            av_seek_frame(&fmt, int(i), last->timestamp, AVSEEK_FLAG_BACKWARD | (every_sample ? AVSEEK_FLAG_ANY : 0)) < 0) {
            return {};
        }
        std::vector<Ends> ends = read_to_end(fmt, origin, false, every_sample, every_sample ? int(i) : -1, count - 1);
        for (Ends& e : ends) e.presentations_stamped = !every_sample;
        return found(ends);
    }
    return {};
}

// The file's last stretch, read from as far back as it takes to show every track with a time.
// `presentations_stamped` as for Ends.
std::map<int, SampleEnd> ends_from_last_stretch(AVFormatContext& fmt, Time origin, std::int64_t size, bool presentations_stamped) {
    for (std::int64_t window = first_window;; window *= 4) {
        const std::int64_t from = std::max<std::int64_t>(size - window, 0);
        if (avformat_seek_file(&fmt, -1, INT64_MIN, from, INT64_MAX, AVSEEK_FLAG_BYTE) < 0) return std::map<int, SampleEnd>{};
        std::vector<Ends> ends = read_to_end(fmt, origin, from == 0, false);
        for (Ends& e : ends) e.presentations_stamped = presentations_stamped;
        // A track that the stretch does not show, or shows without a time, is read from further back.
        bool settled = true;
        for (unsigned i = 0; i < fmt.nb_streams && settled; ++i) {
            settled = !is_movie_track(*fmt.streams[i]) || (i < ends.size() && ends[i].seen && ends[i].anchored());
        }
        if (settled || from == 0 || window >= last_window) return found(ends);
    }
}

// Whether ends were read for every track of the movie.
bool every_track(const AVFormatContext& fmt, const std::map<int, SampleEnd>& ends) {
    for (unsigned i = 0; i < fmt.nb_streams; ++i) {
        if (is_movie_track(*fmt.streams[i]) && !ends.contains(int(i))) return false;
    }
    return !ends.empty();
}

}  // namespace

std::optional<std::map<int, SampleEnd>> last_sample_ends(AVFormatContext& fmt, Time origin) {
    if (is_quicktime(fmt) || !fmt.pb) return std::nullopt;
    // FLV's header names how long its clock runs from 0, not where the pictures that start later
    // (after a B-frame delay) end; it has no index, but every tag carries its times.
    const bool header_only = std::string_view(fmt.iformat->name) == "flv";
    const bool from_header = fmt.duration_estimation_method == AVFMT_DURATION_FROM_STREAM && !header_only;
    const std::int64_t size = avio_size(fmt.pb);
    if (from_header && header_names_clock_end(fmt)) {
        // Such a header names where the clock ends, which a muxer takes from the greatest time it
        // was given, a stray one too; the samples from the last indexed key frame on say where each
        // track ends. Where they cannot be read and the clock starts late, what the header says of
        // the tracks is only an estimate: whether a muxer wrote there where the clock ends or how
        // long it runs shows nowhere.
        if (size > 0) {
            if (auto ends = ends_from_index(fmt, origin, size, false); every_track(fmt, ends)) return ends;
            // No index reaches the file's last stretch (a file cut off lost it with its end, or never
            // had one): the stretch itself is read.
            if (auto ends = ends_from_last_stretch(fmt, origin, size, true); every_track(fmt, ends)) return ends;
        }
        if (fmt.start_time > 0) return std::map<int, SampleEnd>{};
        return std::nullopt;
    }
    if (from_header && !pictures_unstamped(fmt)) return std::nullopt;
    if (size <= 0) return std::map<int, SampleEnd>{};
    if (from_header) return ends_from_index(fmt, origin, size, true);
    // A container that stamps nothing (a raw stream) can only be counted from its start, by a
    // demuxer of its own as a reader opens one: one that counts its samples itself (DV) counts
    // on from where it stopped after a jump back to the start.
    if (fmt.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) {
        if (size > last_window || !fmt.url) return std::map<int, SampleEnd>{};
        auto counted = open_input(fmt.url);
        if (!counted) return std::map<int, SampleEnd>{};
        return found(read_to_end(**counted, origin, true, false));
    }
    return ends_from_last_stretch(fmt, origin, size, false);
}

}  // namespace av::detail
