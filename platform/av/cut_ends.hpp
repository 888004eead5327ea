#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>

extern "C" {
#include <libavutil/avutil.h>
}

struct AVFormatContext;

// Where the end of a file cut off its streams.
namespace av::detail {

// A stream whose pictures are decoded out of order (B-pictures) and whose file ends before some
// of those shown between others it holds: the reference picture decoded last is shown after a
// hole where its B-pictures belonged. The pictures from the hole on would follow it, and the
// stream ends with the last picture before it. In its stream's time base; unset (AV_NOPTS_VALUE)
// where no such hole shows.
struct CutHole {
    // The first picture after the hole.
    std::int64_t first_after = AV_NOPTS_VALUE;
    // Where the last picture before it ends.
    std::int64_t kept_end = AV_NOPTS_VALUE;
};

// Judges the presentation times of a stream's last samples in decoding order, the last one the
// file's last sample of the stream. `reorder`: the pictures its decoder holds back; `step`: a
// frame at the stream's rate, 0 when unknown. Only a tail at a constant rate (every sample
// stamped, every step a whole number of frames) tells such a hole from a stream's own pause, and
// only one as wide as a run of B-pictures the tail shows (or the decoder's reordering allows)
// from a stray time, which leaves a hole where it belonged too.
CutHole cut_hole(std::span<const std::int64_t> times, std::int64_t reorder, std::int64_t step);

// The presentation times of a stream's latest samples in decoding order, as cut_hole judges them.
class RecentTimes {
public:
    void push(std::int64_t pts) { times_[count_++ % times_.size()] = pts; }
    CutHole hole(std::int64_t reorder, std::int64_t step) const;

private:
    std::array<std::int64_t, 32> times_{};
    std::size_t count_ = 0;
};

// Whether the end of a transport stream's file cut short the PES packet of the stream with
// identifier `pid` that starts at byte `pos` (the file `size` bytes long), as the file shows: it
// ends inside a TS packet that carries the PES packet on. (A PES packet may also end with a full
// TS packet, so one that the file ends after says nothing.) Such a picture the decoder finds
// damaged. False where the PES packet runs on for more than 16 MiB.
bool transport_stream_cuts_short(AVFormatContext& fmt, int pid, std::int64_t pos, std::int64_t size);

// A QuickTime movie's sample tables time every sample, also those a file cut off (a recording
// that stopped, a download that broke off, a movie written with its tables first) no longer holds.
// Where its tables reach past the file's end: where each track's last sample the file holds whole
// ends as the readers present it (before a hole cut_hole finds), on the container's clock in the
// stream's time base, by stream index; a stream of which the file holds no sample is left out.
// Empty where the file holds every sample; otherwise leaves `fmt` positioned anywhere.
std::map<int, std::int64_t> quicktime_cut_ends(AVFormatContext& fmt);

}  // namespace av::detail
