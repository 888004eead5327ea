#include "platform/av/cut_ends.hpp"

#include "platform/av/ffmpeg_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace av::detail {

CutHole cut_hole(std::span<const std::int64_t> times, std::int64_t reorder, std::int64_t step) {
    const std::size_t n = times.size();
    if (n < 2 || std::find(times.begin(), times.end(), AV_NOPTS_VALUE) != times.end()) return {};
    // How many pictures decoded after one are shown before it: a reference picture leads its run
    // of B-pictures, all of which a cut right after it loses (x264 decodes three of them after it
    // while holding back only two pictures).
    std::size_t lead = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto before = std::count_if(times.begin() + std::ptrdiff_t(i) + 1, times.end(),
                                          [&](std::int64_t t) { return t < times[i]; });
        lead = std::max(lead, std::size_t(before));
    }
    const std::size_t held = std::size_t(std::max<std::int64_t>(reorder, 0));
    if (held == 0 && lead == 0) return {};
    // How many pictures a cut leaves out between two it keeps, and how many of the last ones it
    // can leave behind such a hole.
    const std::size_t span = std::max(held + 1, lead);

    std::vector<std::int64_t> sorted(times.begin(), times.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> steps;
    for (std::size_t i = 1; i < n; ++i) steps.push_back(double(sorted[i]) - double(sorted[i - 1]));
    double frame = *std::min_element(steps.begin(), steps.end());
    if (!(frame > 0)) return {};
    const auto whole = [](double length, double unit) { return std::fabs(length - std::round(length / unit) * unit) <= unit / 8; };
    // So few pictures that each may stand beside a hole: the stream's rate tells the frame.
    if (step > 0 && n <= span + 1 && frame >= 1.5 * double(step) && whole(frame, double(step))) frame = double(step);
    for (const double s : steps) {
        if (!whole(s, frame)) return {};
        if (std::round(s / frame) - 1 > double(span)) return {};
    }
    for (std::size_t i = n - std::min(n, span); i < n; ++i) {
        std::int64_t kept_end = 0;
        if (i > 0 && std::round(steps[i - 1] / frame) > 1 &&
            !__builtin_add_overflow(sorted[i - 1], std::int64_t(std::llround(frame)), &kept_end)) {
            return CutHole{sorted[i], kept_end};
        }
    }
    return {};
}

CutHole RecentTimes::hole(std::int64_t reorder, std::int64_t step) const {
    const std::size_t n = std::min(count_, times_.size());
    std::vector<std::int64_t> times;
    times.reserve(n);
    for (std::size_t k = 0; k < n; ++k) times.push_back(times_[(count_ - n + k) % times_.size()]);
    return cut_hole(times, reorder, step);
}

bool transport_stream_cuts_short(AVFormatContext& fmt, int pid, std::int64_t pos, std::int64_t size) {
    constexpr std::int64_t most = 16 << 20;
    constexpr std::size_t ts = 188;
    if (!fmt.pb || pos < 0 || size <= pos || size - pos > most || avio_seek(fmt.pb, pos, SEEK_SET) != pos) return false;
    std::vector<std::uint8_t> bytes(std::size_t(size - pos));
    if (avio_read(fmt.pb, bytes.data(), int(bytes.size())) != int(bytes.size())) return false;
    // TS packets of 188 bytes, or of 192 with a 4-byte header before each (M2TS, where a sample
    // starts at the header), or of 204 with 16 bytes of parity after each.
    const std::size_t start = bytes[0] == 0x47 ? 0 : bytes.size() > 4 && bytes[4] == 0x47 ? 4 : bytes.size();
    std::size_t stride = start == 4 ? 192 : ts;
    for (const std::size_t candidate : {std::size_t(188), std::size_t(192), std::size_t(204)}) {
        if (start == 0 && bytes.size() > candidate && bytes[candidate] == 0x47) {
            stride = candidate;
            break;
        }
    }
    for (std::size_t at = start; at + 3 <= bytes.size(); at += stride) {
        const std::uint8_t* p = bytes.data() + at;
        if (p[0] != 0x47) return false;
        if ((((p[1] & 0x1f) << 8) | p[2]) != pid) continue;
        // The next PES packet starts: this one ended before it.
        if (at > start && (p[1] & 0x40) != 0) return false;
        if (bytes.size() - at < ts) return true;
    }
    return false;
}

namespace {

// The first of a stream's indexed samples that the file does not hold whole; the count of its
// samples where it holds them all.
// Whether a file `size` bytes long holds the `bytes` that start at `pos`.
bool holds(std::int64_t size, std::int64_t pos, std::int64_t bytes) { return pos >= 0 && pos <= size && bytes <= size - pos; }

int first_missing(AVStream& st, std::int64_t size) {
    const int count = avformat_index_get_entries_count(&st);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(&st, i);
        if (!e || !holds(size, e->pos, e->size)) return i;
    }
    return count;
}

// Enough samples before the first missing one to hold the runs of B-pictures a hole may follow.
constexpr int tail_samples = 32;

// Where the stream's samples the file holds whole end, read from a little before the first
// missing one; unset where none could be read.
std::int64_t held_end(AVFormatContext& fmt, AVStream& st, int missing, std::int64_t size) {
    // The tables time every sample, key frame or not: reading starts right there.
    const AVIndexEntry* first = avformat_index_get_entry(&st, std::max(missing - tail_samples, 0));
    if (!first || av_seek_frame(&fmt, st.index, first->timestamp, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0) return AV_NOPTS_VALUE;
    Packet packet(av_packet_alloc());
    if (!packet) return AV_NOPTS_VALUE;
    RecentTimes recent;
    std::int64_t end = AV_NOPTS_VALUE;
    while (av_read_frame(&fmt, packet.get()) >= 0) {
        const bool ours = packet->stream_index == st.index;
        const bool whole = (packet->flags & AV_PKT_FLAG_CORRUPT) == 0 && holds(size, packet->pos, packet->size);
        const std::int64_t pts = packet->pts, duration = packet->duration;
        av_packet_unref(packet.get());
        if (!ours) continue;
        if (!whole) break;
        recent.push(pts);
        std::int64_t sample_end = 0;
        if (pts != AV_NOPTS_VALUE && duration > 0 && !__builtin_add_overflow(pts, duration, &sample_end)) {
            end = end == AV_NOPTS_VALUE ? sample_end : std::max(end, sample_end);
        }
    }
    const CutHole hole = recent.hole(std::max(st.codecpar->video_delay, 0), frame_step(st));
    return hole.kept_end != AV_NOPTS_VALUE && end != AV_NOPTS_VALUE ? std::min(end, hole.kept_end) : end;
}

}  // namespace

std::map<int, std::int64_t> quicktime_cut_ends(AVFormatContext& fmt) {
    std::map<int, std::int64_t> ends;
    const std::int64_t size = fmt.pb ? avio_size(fmt.pb) : -1;
    if (size <= 0) return ends;
    std::map<int, int> cut;
    for (unsigned i = 0; i < fmt.nb_streams; ++i) {
        AVStream& st = *fmt.streams[i];
        const int missing = first_missing(st, size);
        if (missing < avformat_index_get_entries_count(&st)) cut[int(i)] = missing;
    }
    if (cut.empty()) return ends;
    // Each stream is read on its own, as each reader output reads it.
    std::vector<AVDiscard> discard;
    for (unsigned i = 0; i < fmt.nb_streams; ++i) discard.push_back(fmt.streams[i]->discard);
    for (const auto& [index, missing] : cut) {
        if (missing == 0) continue;
        for (unsigned i = 0; i < fmt.nb_streams; ++i) fmt.streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        if (const std::int64_t end = held_end(fmt, *fmt.streams[index], missing, size); end != AV_NOPTS_VALUE) ends[index] = end;
    }
    for (unsigned i = 0; i < fmt.nb_streams; ++i) fmt.streams[i]->discard = discard[i];
    return ends;
}

}  // namespace av::detail
