#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <span>
#include <vector>

#include "framequill_codec/frame.hpp"
#include "framequill_gpu/pending_frame.hpp"

namespace fqc {

// Whole-frame CPU encoders: the frame is cut into bands of 96 rows (a multiple of every
// footprint, so no block crosses a band), and bands into tiles, encoded in parallel on the
// SDK's pool. The packet equals that of encode_frame on the whole frame.
inline constexpr std::uint32_t band_rows = 96;

Result<Words> encode_cpu(const Metadata& meta, std::span<const std::uint16_t> rgba16);
Result<Words> encode_cpu8(const Metadata& meta, std::span<const std::uint8_t> rgba8);

// The CPU road with frames in flight. Each frame is encoded by one of two long-lived threads
// while the frame before it finishes, so the cores do not idle while one frame's last tiles
// finish; the threads keep their astc-encoder contexts from frame to frame. An LDR frame is
// RGBA8 (encode_cpu8); a profile-3 frame holds 16-bit RGBA samples, copied (as many whole
// samples as both hold) into a sample buffer of frame_bytes / 2 samples for encode_cpu, one
// buffer per frame in flight.
class CpuFrames {
public:
    CpuFrames(const Metadata& meta, std::size_t frame_bytes);
    // Encodes every frame already started before the threads end.
    ~CpuFrames();
    CpuFrames(const CpuFrames&) = delete;
    CpuFrames& operator=(const CpuFrames&) = delete;

    // Returns at once; finishing the pending frame waits for its packet and hands the frame
    // buffer back. Pending frames must finish or be dropped before this object ends.
    std::unique_ptr<PendingFrame> start(std::vector<std::uint8_t> frame);

private:
    friend class CpuPendingFrame;
    void run();
    void close();
    std::vector<std::uint16_t> take_samples();
    void give_samples(std::vector<std::uint16_t> samples);

    Metadata meta_;
    std::size_t samples_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> jobs_;
    bool closing_ = false;
    std::vector<std::vector<std::uint16_t>> free_samples_;
    std::vector<std::thread> threads_;
};

}  // namespace fqc
