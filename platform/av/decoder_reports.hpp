#pragma once

// What FFmpeg's decoders report about damage in its log, heard per decoder.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <limits>

namespace av::detail {

// One decoder's errors and concealed pictures, each named by the packet it was decoding: the
// serial the reader put in the decoder's `reordered_opaque` before handing the packet in. A
// decoder makes its report from the thread that decodes the packet, before that thread
// finishes, and a frame thread's picture is handed out only after its thread finishes; so a
// picture's report is in before the picture is, which its error flags are not (frame threads
// hand the picture out by reference before concealment marks it). Warnings are not reports:
// decoders warn about intact streams too (of their thread count, say).
class DecoderReports {
public:
    static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();

    // Hears `decoder`'s reports from now until destroyed, through its `opaque`, which its frame
    // threads copy with every packet. It must outlive the decoder.
    explicit DecoderReports(AVCodecContext& decoder);
    ~DecoderReports();
    DecoderReports(const DecoderReports&) = delete;
    DecoderReports& operator=(const DecoderReports&) = delete;

    // The earliest packet a report named, or `none`.
    std::int64_t earliest_packet() const { return earliest_.load(); }
    bool any() const { return earliest_packet() != none; }

    void record(std::int64_t packet);

private:
    std::atomic<std::int64_t> earliest_{none};
};

// The layer's FFmpeg log: it prints nothing and passes each decoder's reports to the
// DecoderReports that hears it.
void hear_ffmpeg_log(void* context, int level, const char* format, va_list arguments);

}  // namespace av::detail
