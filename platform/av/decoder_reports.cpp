/*
 * Each DecoderReports registers itself in a process-wide list under a lock and puts itself in its
 * decoder's `opaque`. hear_ffmpeg_log accepts a message only from a codec context whose `opaque`
 * is in that list, then records the packet serial from `reordered_opaque`. Until start_at, serials
 * go into a bounded set; start_at then splits them into the earliest from the start on and the
 * latest before it.
 */
#include "platform/av/decoder_reports.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

#include "platform/av/ffmpeg_support.hpp"

namespace av::detail {

namespace {

// Only an `opaque` found here is read as ours: other code in the process may give its own
// decoders one.
std::mutex& listening_lock() {
    static std::mutex lock;
    return lock;
}
std::vector<DecoderReports*>& listening() {
    static std::vector<DecoderReports*> reports;
    return reports;
}

}  // namespace

DecoderReports::DecoderReports(AVCodecContext& decoder) {
    silence_ffmpeg_log();
    {
        // hear_ffmpeg_log holds this same lock while it calls record, so the destructor's erase
        // waits for any record in progress.
        std::lock_guard lock(listening_lock());
        listening().push_back(this);
    }
    decoder.opaque = this;
    // Before any packet: what the decoder says while it opens names no packet of the stream.
    decoder.reordered_opaque = -1;
}

DecoderReports::~DecoderReports() {
    std::lock_guard lock(listening_lock());
    std::erase(listening(), this);
}

void DecoderReports::record(std::int64_t packet) {
    std::lock_guard guard(lock_);
    if (start_ == none) {
        before_start_.insert(packet);
        // The set keeps the 64 highest serials: on a 65th distinct one, erasing begin() drops the
        // lowest.
        if (before_start_.size() > kept_before_start) before_start_.erase(before_start_.begin());
    } else if (packet < start_) {
        latest_before_start_ = std::max(latest_before_start_, packet);
        return;
    }
    if (packet < earliest_.load()) earliest_.store(packet);
}

void DecoderReports::start_at(std::int64_t packet) {
    std::lock_guard guard(lock_);
    if (start_ != none) return;
    start_ = packet;
    const auto from = before_start_.lower_bound(packet);
    // With {3, 5, 8} kept and start 5, earliest becomes 5 and latest_before_start_ becomes 3.
    earliest_.store(from == before_start_.end() ? none : *from);
    if (from != before_start_.begin()) latest_before_start_ = *std::prev(from);
    before_start_.clear();
}

bool DecoderReports::reported_before_start_from(std::int64_t packet) const {
    std::lock_guard guard(lock_);
    return latest_before_start_ >= packet;
}

void hear_ffmpeg_log(void* context, int level, const char* format, va_list) {
    if (context == nullptr || format == nullptr) return;
    // Error concealment notes each picture it repaired at information level.
    const bool concealed = std::strncmp(format, "concealing ", 11) == 0;
    if (level > AV_LOG_ERROR && !concealed) return;
    // A log context's first member is its AVClass pointer, so this tells a codec context from any
    // other.
    if (*static_cast<const AVClass* const*>(context) != avcodec_get_class()) return;
    const auto& decoder = *static_cast<const AVCodecContext*>(context);
    if (decoder.opaque == nullptr) return;
    std::lock_guard lock(listening_lock());
    const auto& heard = listening();
    const auto found = std::find(heard.begin(), heard.end(), static_cast<DecoderReports*>(decoder.opaque));
    if (found != heard.end()) (*found)->record(decoder.reordered_opaque);
}

}  // namespace av::detail
