/*
 * Works out each sample's time from the container's stamps while keeping a stream continuous.
 * `clock_rule` chooses per stream how far back and how far forward the clock may move before a
 * stamp is treated as out of line. `Stamps` holds the last placed time, its duration and a running
 * offset, and `reset` must run before the first `next`. `out_of_line` lets the caller fetch the
 * following sample's stamp before calling `next`, which then places each sample.
 */
#include <algorithm>

#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/movie_clock.hpp"

namespace av::detail {

ClockRule clock_rule(const AVFormatContext& fmt, const AVStream& st) {
    if (is_quicktime(fmt) || st.time_base.num <= 0 || st.time_base.den <= 0) return {};
    // One second in stream ticks: a time base of 1/90000 gives 90000, so a jump limit of 900000.
    const std::int64_t second = av_rescale_q(1, AVRational{1, 1}, st.time_base);
    // FFmpeg's command line takes a program or transport stream's clock to have jumped when it
    // moves on by more than ten seconds; FLV's 32-bit millisecond clock wraps and restarts alike.
    const bool jumps = clock_moves_together(fmt);
    return ClockRule{.held = true, .back_limit = second, .jump_limit = jumps ? 10 * second : 0};
}

void Stamps::reset(std::int64_t start, std::int64_t step, ClockRule rule) {
    start_ = start;
    step_ = step;
    rule_ = rule;
    offset_ = 0;
    last_ = AV_NOPTS_VALUE;
    last_duration_ = 0;
    kept_ = false;
}

bool Stamps::timed(std::int64_t own, std::int64_t guess, std::int64_t& t) const {
    // A stamp the sample carries is always taken once shifted by the offset; only overflow rejects
    // it.
    if (own != AV_NOPTS_VALUE) return !__builtin_add_overflow(own, offset_, &t);
    if (guess == AV_NOPTS_VALUE || __builtin_add_overflow(guess, offset_, &t)) return false;
    // A guessed time is used only if it moves forward from the last placed sample.
    return last_ == AV_NOPTS_VALUE || t > last_;
}

bool Stamps::went_back(std::int64_t t) const {
    std::int64_t back = 0;
    return t < last_ && (__builtin_sub_overflow(last_, t, &back) || back > rule_.back_limit);
}

bool Stamps::previous_end(std::int64_t& end) const {
    return last_ != AV_NOPTS_VALUE && !__builtin_add_overflow(last_, last_duration_, &end);
}

bool Stamps::out_of_line(std::int64_t own, std::int64_t guess) const {
    std::int64_t t = 0, end = 0, ahead = 0;
    if (!rule_.held || !timed(own, guess, t) || !previous_end(end)) return false;
    if (went_back(t)) return true;
    const std::int64_t frame = std::max(last_duration_, step_);
    // The allowed gap is one frame. After a sample at 20 lasting 10, the end is 30, so a stamp of
    // 5000 lies 4970 ahead and is out of line.
    return frame > 0 && (__builtin_sub_overflow(t, end, &ahead) || ahead > frame);
}

std::int64_t Stamps::next(std::int64_t own, std::int64_t guess, std::int64_t duration, std::int64_t following) {
    std::int64_t t = 0, end = 0;
    const bool ended = previous_end(end);
    kept_ = timed(own, guess, t);
    if (!kept_) {
        // With no usable time, the first sample takes the start, and any later one follows
        // directly on the previous sample.
        t = last_ == AV_NOPTS_VALUE ? start_ : ended ? end : AV_NOPTS_VALUE;
    } else if (ended && out_of_line(own, guess)) {
        const bool back = went_back(t);
        std::int64_t after = 0, ahead = 0, moved = 0, offset = 0;
        // A stray is a single stamp whose follower returns to line. For 20, 5000, 40, the follower
        // 40 is before 5000, so only 5000 is replaced.
        const bool stray = following != AV_NOPTS_VALUE && !__builtin_add_overflow(following, offset_, &after) &&
                           (back ? !went_back(after) : after < t);
        const bool jumped = back || (rule_.jump_limit > 0 &&
                                     (__builtin_sub_overflow(t, end, &ahead) || ahead > rule_.jump_limit));
        if (stray || jumped) {
            // Only a lasting jump shifts the offset. For 20, 5000, 5010 with a jump limit, the
            // offset becomes 30 − 5000 = −4970, so 5010 is placed at 40.
            if (!stray && !__builtin_sub_overflow(end, t, &moved) && !__builtin_add_overflow(offset_, moved, &offset)) {
                offset_ = offset;
            }
            t = end;
            kept_ = false;
        }
    }
    if (t != AV_NOPTS_VALUE) {
        last_ = t;
        // A sample with no positive duration is taken to last one step.
        last_duration_ = duration > 0 ? duration : step_;
    }
    return t;
}

}  // namespace av::detail
