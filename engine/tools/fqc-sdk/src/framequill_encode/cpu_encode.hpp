#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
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

// 16-bit sample buffers that profile-3 frames borrow while they encode on the CPU, so that a
// conversion allocates one per frame in flight rather than one per frame.
class SampleShelf {
public:
    explicit SampleShelf(std::size_t samples) : samples_(samples) {}
    // A buffer of the shelf's size: a returned one, else a new zero-filled one.
    std::vector<std::uint16_t> take();
    void give(std::vector<std::uint16_t> samples);

private:
    std::size_t samples_;
    std::mutex mutex_;
    std::vector<std::vector<std::uint16_t>> free_;
};

// Starts the CPU encoding of a frame on a thread of its own and returns at once; finishing the
// pending frame waits for the packet and hands the frame buffer back. Lets the conversion keep
// two frames on the pool, so the cores do not idle while one frame's last tiles finish. An
// LDR frame is RGBA8 (encode_cpu8); a profile-3 frame holds 16-bit RGBA samples, copied into a
// buffer from `samples` (as many whole samples as both hold; a new one without a shelf)
// for encode_cpu.
std::unique_ptr<PendingFrame> start_cpu(const Metadata& meta, std::vector<std::uint8_t> frame,
                                        std::shared_ptr<SampleShelf> samples);

}  // namespace fqc
