#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/av/ffmpeg_support.hpp"

// What a sample's own bytes say before it goes on: whether the end of the file cut it short, and
// whether it holds more than any picture can.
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

// The NAL units FFmpeg's H.264 and HEVC decoders split a sample into (0 for other codecs).
std::size_t nal_units(const AVCodecParameters& par, const AVPacket& packet);

// Whether an H.264 or HEVC sample holds more NAL units than a picture of the stream's size can:
// every slice covers one macroblock at least, and a picture has few other units. FFmpeg's
// decoders keep up to 4 KiB for each unit of a sample for as long as they live, so a run of units
// that yield no picture (access unit delimiters, say), which their parsers gather into one
// sample, would take memory without bound.
bool holds_more_units_than_a_picture(const AVCodecParameters& par, const AVPacket& packet);

// Whether a raw H.264 or HEVC stream (its file is the Annex B byte stream) holds a run of more
// NAL units without a picture's slice than any stream does, where FFmpeg would split it before a
// reader sees it: among the first pictures of H.264, which its probe decodes, and anywhere in
// HEVC, whose parser splits every sample it gathers. False for other files.
bool long_run_without_pictures(const AVFormatContext& fmt, const std::string& path);

}  // namespace av::detail
