#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/av/ffmpeg_support.hpp"

// One clock for all the tracks of a movie whose container's clock moves under every track at
// once: program and transport streams that a splice or a join (`cat a.ts b.ts`) restarts, FLV's
// 32-bit milliseconds that wrap. Every pass over such a movie (a track's reader, the sound's
// copy, the read of the file's end) reads all its tracks' packets through one, in the file's
// order, so each pass moves every track's clock alike.
namespace av::detail {

// Whether a container's clock can move under all of its tracks at once.
bool clock_moves_together(const AVFormatContext& fmt);

// Packets as the demuxer reads them, their times on the movie's clock. Decode times (else
// presentation times) are judged against where each track's previous packet ends:
// - a step back of more than a second, or on by more than the container's jump limit, that the
//   other tracks take too (a track alone, its next packet) is the clock moving: from there on
//   every track is carried on by the same amount, so that the pictures go on where they were and
//   each track keeps its place against the others; a track's packets that would then start before
//   its last one (sound that the join's first part ended late and the second started early) are
//   dropped, being sound of the same instant;
// - a run of sound packets more than a second off the line that the other tracks keep, and that
//   comes back to it, is stray (one PES stamped late): it takes the place where the packets
//   before it end. Pictures are placed by the track's own reader, in presentation order; any
//   other time off the line leaves the line where it was.
class MovieClock {
public:
    // Starts over at the demuxer's present position; inactive for a container whose clock moves
    // for each track on its own (those keep the readers' own rules).
    void reset(const AVFormatContext& fmt);
    // Whether a stream's packets are read to keep the clock, whoever takes them.
    bool watches(int stream_index) const;
    // The next packet of any stream into `into`: 0, AVERROR_EOF or another error of the demuxer.
    int read(AVFormatContext& fmt, AVPacket& into);
    // How often the clock carried a stream's packets on so far.
    int moves(int stream_index) const;

private:
    struct Track {
        bool watched = false;
        bool audio = false;
        AVRational time_base{0, 1};
        ClockRule rule;
        std::int64_t step = 0;
        std::int64_t last = AV_NOPTS_VALUE;
        std::int64_t last_duration = 0;
        // Where the latest picture shown so far ends.
        std::int64_t shown_end = AV_NOPTS_VALUE;
        // Added to the track's times, in its time base.
        std::int64_t offset = 0;
        // A move another track showed first, which this one takes at its own first packet past it
        // (a step of about `pending_step` seconds).
        bool pending = false;
        std::int64_t pending_offset = 0;
        double pending_step = 0;
        bool after_move = false;
        int moves = 0;
    };
    // How another track's packets follow a step of one track's: unknown within the lookahead,
    // with a step alike (`step`, in its time base), on the old line for a second, or off both.
    struct Follow {
        enum Kind { unknown, alike, stays, apart } kind = unknown;
        // With `alike`: the step that carries the track on where it was (picture_step).
        std::int64_t step = 0;
    };
    // A packet's step from where its track's previous one ends, with the offset as it stands.
    struct Step {
        bool known = false;
        std::int64_t value = 0;
    };

    // Reads one more packet into the queue; false at the end, an error, or the lookahead's bound.
    bool read_ahead(AVFormatContext& fmt);
    static constexpr std::size_t none = std::size_t(-1);
    // Where the queue holds a stream's first packet that carries a time, from position `from` on,
    // reading ahead within bound; `none` if it holds none.
    std::size_t queued(AVFormatContext& fmt, int stream_index, std::size_t from);
    const AVPacket* next_of(AVFormatContext& fmt, int stream_index);
    std::int64_t time_of(const AVPacket& p) const;
    Step step_of(const AVPacket& p, std::int64_t duration_before = 0) const;
    // A video key frame's presentation time from where the track's pictures shown so far end (the
    // decode step for another packet, or where either is unknown): the step that makes the pictures
    // go on where they were, whatever delay each part's reordering has.
    std::int64_t picture_step(const AVPacket& p, std::int64_t decode_step, std::int64_t shown_end) const;
    bool far(const Track& t, std::int64_t step) const;
    // Whether the track's queued packets come back to the line it keeps, off which a packet lies
    // by `past`.
    bool comes_back(AVFormatContext& fmt, int stream_index, std::int64_t past);
    Follow follows(AVFormatContext& fmt, int stream_index, double step);
    void carry(Track& t, std::int64_t offset);
    // Judges the packet at the queue's front: false when it is to be dropped.
    bool judge(AVFormatContext& fmt, AVPacket& p);
    void shift(AVPacket& p, std::int64_t by) const;

    bool active_ = false;
    std::vector<Track> tracks_;
    std::deque<Packet> queue_;
    std::size_t queued_bytes_ = 0;
    int end_ = 0;
    // Added to the times of the streams no track reads, in `offset_base_`.
    std::int64_t offset_ = 0;
    AVRational offset_base_{1, 90000};
};

}  // namespace av::detail
