#include "platform/av/movie_clock.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace av::detail {

namespace {

// How far a judgement reads ahead for the packets that tell it: a join's other tracks follow
// within a few packets, a stray PES's sound within one PES.
constexpr std::size_t lookahead_packets = 1024;
constexpr std::size_t lookahead_bytes = 64u << 20;

bool is_movie_stream(const AVStream& st) {
    const AVMediaType type = st.codecpar->codec_type;
    return (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && (st.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 &&
           st.time_base.num > 0 && st.time_base.den > 0;
}

double seconds(std::int64_t ticks, AVRational base) { return double(ticks) * av_q2d(base); }

}  // namespace

bool clock_moves_together(const AVFormatContext& fmt) {
    return !is_quicktime(fmt) && fmt.iformat &&
           ((fmt.iformat->flags & AVFMT_TS_DISCONT) != 0 || std::string_view(fmt.iformat->name) == "flv");
}

void MovieClock::reset(const AVFormatContext& fmt) {
    queue_.clear();
    queued_bytes_ = 0;
    end_ = 0;
    offset_ = 0;
    offset_base_ = AVRational{1, 90000};
    tracks_.assign(fmt.nb_streams, Track{});
    active_ = clock_moves_together(fmt);
    if (!active_) return;
    for (unsigned i = 0; i < fmt.nb_streams; ++i) {
        const AVStream& st = *fmt.streams[i];
        Track& t = tracks_[i];
        t.time_base = st.time_base;
        if (!is_movie_stream(st)) continue;
        t.watched = true;
        t.audio = st.codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        t.rule = clock_rule(fmt, st);
        t.step = frame_step(st);
    }
}

bool MovieClock::watches(int stream_index) const {
    return active_ && stream_index >= 0 && std::size_t(stream_index) < tracks_.size() && tracks_[std::size_t(stream_index)].watched;
}

int MovieClock::moves(int stream_index) const {
    return watches(stream_index) ? tracks_[std::size_t(stream_index)].moves : 0;
}

int MovieClock::read(AVFormatContext& fmt, AVPacket& into) {
    if (!active_) return av_read_frame(&fmt, &into);
    for (;;) {
        if (queue_.empty() && !read_ahead(fmt)) return end_;
        Packet p = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= std::size_t(p->size);
        if (watches(p->stream_index)) {
            if (!judge(fmt, *p)) continue;
        } else if (p->stream_index >= 0 && std::size_t(p->stream_index) < tracks_.size()) {
            const AVRational base = tracks_[std::size_t(p->stream_index)].time_base;
            shift(*p, offset_ == 0 || base.num <= 0 ? 0 : av_rescale_q(offset_, offset_base_, base));
        }
        av_packet_move_ref(&into, p.get());
        return 0;
    }
}

bool MovieClock::read_ahead(AVFormatContext& fmt) {
    if (end_ != 0) return false;
    Packet p(av_packet_alloc());
    if (!p) {
        end_ = AVERROR(ENOMEM);
        return false;
    }
    const int rc = av_read_frame(&fmt, p.get());
    if (rc < 0) {
        end_ = rc;
        return false;
    }
    queued_bytes_ += std::size_t(p->size);
    queue_.push_back(std::move(p));
    return true;
}

std::size_t MovieClock::queued(AVFormatContext& fmt, int stream_index, std::size_t from) {
    for (std::size_t i = from;; ++i) {
        while (i >= queue_.size()) {
            if (queue_.size() >= lookahead_packets || queued_bytes_ >= lookahead_bytes || !read_ahead(fmt)) return none;
        }
        const AVPacket& p = *queue_[i];
        if (p.stream_index == stream_index && time_of(p) != AV_NOPTS_VALUE) return i;
    }
}

const AVPacket* MovieClock::next_of(AVFormatContext& fmt, int stream_index) {
    const std::size_t at = queued(fmt, stream_index, 0);
    return at == none ? nullptr : queue_[at].get();
}

std::int64_t MovieClock::time_of(const AVPacket& p) const { return p.dts != AV_NOPTS_VALUE ? p.dts : p.pts; }

MovieClock::Step MovieClock::step_of(const AVPacket& p, std::int64_t duration_before) const {
    const Track& t = tracks_[std::size_t(p.stream_index)];
    std::int64_t at = 0, end = 0, step = 0;
    const std::int64_t own = time_of(p);
    if (own == AV_NOPTS_VALUE || t.last == AV_NOPTS_VALUE || __builtin_add_overflow(own, t.offset, &at) ||
        __builtin_add_overflow(t.last, t.last_duration, &end) || __builtin_add_overflow(end, duration_before, &end) ||
        __builtin_sub_overflow(at, end, &step)) {
        return {};
    }
    return {true, step};
}

std::int64_t MovieClock::picture_step(const AVPacket& p, std::int64_t decode_step, std::int64_t shown_end) const {
    const Track& t = tracks_[std::size_t(p.stream_index)];
    std::int64_t at = 0, step = 0;
    // Only a key frame starts afresh, shown before every picture decoded after it.
    if ((p.flags & AV_PKT_FLAG_KEY) == 0 || p.pts == AV_NOPTS_VALUE || shown_end == AV_NOPTS_VALUE ||
        __builtin_add_overflow(p.pts, t.offset, &at) ||
        __builtin_sub_overflow(at, shown_end, &step)) {
        return decode_step;
    }
    return step;
}

bool MovieClock::far(const Track& t, std::int64_t step) const {
    return t.rule.back_limit > 0 && (step < -t.rule.back_limit || step > t.rule.back_limit);
}

bool MovieClock::comes_back(AVFormatContext& fmt, int stream_index, std::int64_t past) {
    const Track& t = tracks_[std::size_t(stream_index)];
    // Where the packets after this one start, were this one placed where the track's last ends.
    std::int64_t placed = t.last_duration > 0 ? t.last_duration : t.step;
    for (std::size_t at = queued(fmt, stream_index, 0); at != none; at = queued(fmt, stream_index, at + 1)) {
        const AVPacket& q = *queue_[at];
        const Step s = step_of(q, placed);
        std::int64_t off = 0;
        if (!s.known) return false;
        if (!far(t, s.value)) return true;
        // Neither back on the line nor on with the run: no stray run.
        if (__builtin_sub_overflow(s.value, past, &off) || far(t, off)) return false;
        if (__builtin_add_overflow(placed, q.duration > 0 ? q.duration : t.step, &placed)) return false;
    }
    return false;
}

void MovieClock::shift(AVPacket& p, std::int64_t by) const {
    if (by == 0) return;
    if (p.pts != AV_NOPTS_VALUE && __builtin_add_overflow(p.pts, by, &p.pts)) p.pts = AV_NOPTS_VALUE;
    if (p.dts != AV_NOPTS_VALUE && __builtin_add_overflow(p.dts, by, &p.dts)) p.dts = AV_NOPTS_VALUE;
}

MovieClock::Follow MovieClock::follows(AVFormatContext& fmt, int stream_index, double step) {
    const Track& o = tracks_[std::size_t(stream_index)];
    // The track's packets still on its old line (the end of a join's first part that its muxer
    // wrote after the second part's first packets) are passed over, for a second at most.
    std::int64_t passed = 0, shown_end = o.shown_end;
    for (std::size_t at = queued(fmt, stream_index, 0); at != none; at = queued(fmt, stream_index, at + 1)) {
        const AVPacket& q = *queue_[at];
        const Step s = step_of(q, passed);
        if (!s.known) return {};
        if (far(o, s.value)) {
            if (std::fabs(seconds(s.value, o.time_base) - step) <= 1.0) {
                return {Follow::alike, o.audio ? s.value : picture_step(q, s.value, shown_end)};
            }
            return {Follow::apart};
        }
        const std::int64_t duration = q.duration > 0 ? q.duration : o.step;
        std::int64_t next = 0, end = 0;
        if (__builtin_add_overflow(passed, s.value, &next) || __builtin_add_overflow(next, duration, &next)) return {};
        passed = next;
        if (q.pts != AV_NOPTS_VALUE && !__builtin_add_overflow(q.pts, o.offset, &end) && !__builtin_add_overflow(end, duration, &end)) {
            shown_end = shown_end == AV_NOPTS_VALUE ? end : std::max(shown_end, end);
        }
        if (seconds(passed, o.time_base) > 1.0) return {Follow::stays};
    }
    return {};
}

void MovieClock::carry(Track& t, std::int64_t offset) {
    t.offset = offset;
    t.pending = false;
    t.after_move = true;
    ++t.moves;
}

bool MovieClock::judge(AVFormatContext& fmt, AVPacket& p) {
    const std::size_t index = std::size_t(p.stream_index);
    Track& t = tracks_[index];
    std::int64_t correction = 0;
    // A time off the line that neither moved the clock nor was placed here leaves the line where
    // it was: the track's reader places it (a stray picture), or it is a pause the track keeps.
    bool off_line = false;
    Step s = step_of(p);
    // This track's own step of a move another track showed first.
    if (s.known && t.pending && far(t, s.value) && std::fabs(seconds(s.value, t.time_base) - t.pending_step) <= 1.0) {
        carry(t, t.pending_offset);
        s = step_of(p);
    }
    if (s.known && far(t, s.value)) {
        const double step = seconds(s.value, t.time_base);
        // The other tracks' next packets tell whether the clock moved under all of them.
        bool others = false, alike = true;
        std::int64_t reference = t.audio ? s.value : picture_step(p, s.value, t.shown_end);
        AVRational reference_base = t.time_base;
        bool from_pictures = !t.audio;
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            if (i == index || !tracks_[i].watched || tracks_[i].last == AV_NOPTS_VALUE) continue;
            const Follow f = follows(fmt, int(i), step);
            if (f.kind == Follow::unknown) continue;
            others = true;
            alike = alike && f.kind == Follow::alike;
            // The pictures go on where they were.
            if (f.kind == Follow::alike && !from_pictures && !tracks_[i].audio) {
                reference = f.step;
                reference_base = tracks_[i].time_base;
                from_pictures = true;
            }
        }
        bool moved = alike && others;
        if (!others) {
            // A track alone: where its next packet goes on from this one, the clock moved.
            const AVPacket* n = next_of(fmt, int(index));
            const std::int64_t own = p.duration > 0 ? p.duration : t.step;
            std::int64_t after = 0;
            const Step sn = n ? step_of(*n, own) : Step{};
            moved = sn.known && !__builtin_sub_overflow(sn.value, s.value, &after) && !far(t, after);
        }
        const bool carried = s.value < -t.rule.back_limit || (t.rule.jump_limit > 0 && s.value > t.rule.jump_limit);
        if (moved && carried) {
            // Every track is carried on by the same amount, each from its own first packet past the move.
            for (std::size_t i = 0; i < tracks_.size(); ++i) {
                Track& each = tracks_[i];
                if (!each.watched) continue;
                std::int64_t offset = 0;
                if (__builtin_sub_overflow(each.pending ? each.pending_offset : each.offset,
                                           av_rescale_q(reference, reference_base, each.time_base), &offset)) {
                    continue;
                }
                if (i == index) {
                    carry(each, offset);
                } else {
                    each.pending = true;
                    each.pending_offset = offset;
                    each.pending_step = step;
                }
            }
            if (std::int64_t offset = 0; !__builtin_sub_overflow(av_rescale_q(offset_, offset_base_, reference_base), reference, &offset)) {
                offset_ = offset;
                offset_base_ = reference_base;
            }
        } else if (!moved && others && t.audio && comes_back(fmt, int(index), s.value)) {
            correction = -s.value;
        } else {
            off_line = !moved;
        }
    }
    std::int64_t by = 0;
    if (__builtin_add_overflow(t.offset, correction, &by)) by = t.offset;
    shift(p, by);
    const std::int64_t at = time_of(p);
    if (at == AV_NOPTS_VALUE || off_line) return true;
    // Sound of the same instant as sound already there: the join's second part started its sound
    // before the first part's ended.
    if (t.after_move && t.audio && t.last != AV_NOPTS_VALUE && at <= t.last) return false;
    t.after_move = false;
    t.last = at;
    t.last_duration = p.duration > 0 ? p.duration : t.step;
    if (std::int64_t end = 0; !t.audio && p.pts != AV_NOPTS_VALUE && !__builtin_add_overflow(p.pts, t.last_duration, &end)) {
        t.shown_end = t.shown_end == AV_NOPTS_VALUE ? end : std::max(t.shown_end, end);
    }
    return true;
}

}  // namespace av::detail
