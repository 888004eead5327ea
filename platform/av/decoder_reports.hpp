#pragma once

// What FFmpeg's decoders report about damage in its log, heard per decoder.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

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

    // The earliest packet a report named, or `none`; from the start on, once there is one.
    std::int64_t earliest_packet() const { return earliest_.load(); }
    bool any() const { return earliest_packet() != none; }

    void record(std::int64_t packet);

    // The decoder showed its first picture, decoded from `packet`. A decoder that shows only
    // pictures it could decode whole (H.264 holds back those before a random-access point)
    // reports on the packets before it as it meets a stream that started mid-way (parameter sets,
    // references and memory operations from before the start): those reports concern no picture
    // it shows, and from here on only reports from `packet` on count. Every report of a packet
    // is in before any picture decoded after it comes out.
    void start_at(std::int64_t packet);
    // Whether a report named `packet` or a later one before the start: a picture from before the
    // start that the decoder shows after all.
    bool reported_before_start_from(std::int64_t packet) const;

private:
    // Before the start is known, the latest packets reports named: only those the decoder still
    // had in flight as its first picture came out can lie at or after it.
    static constexpr std::size_t kept_before_start = 64;

    mutable std::mutex lock_;
    std::atomic<std::int64_t> earliest_{none};
    std::int64_t start_ = none;
    std::set<std::int64_t> before_start_;
    std::int64_t latest_before_start_ = std::numeric_limits<std::int64_t>::min();
};

// The layer's FFmpeg log: it prints nothing and passes each decoder's reports to the
// DecoderReports that hears it.
void hear_ffmpeg_log(void* context, int level, const char* format, va_list arguments);

}  // namespace av::detail
