#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/av/ffmpeg_support.hpp"

// What a sample's own bytes say before it goes on: whether the end of the file cut it short.
namespace av::detail {

// Whether no sample read has shown an audio stream's format (its rate or its channels).
bool audio_format_unknown(const AVCodecParameters& par);

// The length a framed audio sample's header names (ADTS AAC, MPEG audio, AC-3, E-AC-3, DTS), as
// program, transport and raw streams carry them; none where the codec or the bytes name none.
// A sample that begins like such a header but ends inside it names more than it holds.
std::optional<std::size_t> framed_audio_bytes(AVCodecID codec, const std::uint8_t* data, std::size_t size);

// Whether a sample holds fewer bytes than it should: its own header names more, or, where it
// names none, the demuxer read it short (it marks such a sample corrupt).
bool short_of_its_bytes(const AVCodecParameters& par, const AVPacket& packet);

// A stream's last sample that the end of the file cut short is dropped, not passed on whole nor
// refused as damage: a sample short of its bytes is held back until another sample of its stream
// shows that the file went on. One that nothing follows never comes out.
class CutTails {
public:
    // Watches a stream's samples; false for want of memory. Other streams' samples pass as read.
    bool watch(int stream_index);
    // Takes a sample just read. True: pass it on now, as it is. False: it moved in, and what is
    // to go on now comes from `next`.
    bool take(const AVStream& stream, AVPacket& packet);
    // Moves the next sample to pass on into `into`; false when none waits.
    bool next(AVPacket& into);

private:
    struct Tail {
        Packet held, released, current;
        bool holding = false, has_released = false, has_current = false;
    };
    std::map<int, Tail> tails_;
    Tail* waiting_ = nullptr;
};

}  // namespace av::detail
