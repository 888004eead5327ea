#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "error.hpp"
#include "frame.hpp"
#include "metadata.hpp"

namespace fqc {

// What finishing one GPU-encoded frame cost and changed.
struct FrameStats {
    double metal_stage_ms = 0;
    double residual_cpu_ms = 0;
    std::uint64_t gpu_refined = 0;
    std::uint64_t cpu_evaluated = 0;
    std::uint64_t replaced = 0;
};

struct FinishedFrame {
    Words words;
    std::vector<std::uint8_t> buffer;  // the frame buffer, handed back for reuse
    FrameStats stats;
};

// One GPU-encoded frame waiting for its CPU refinement. It owns the frame buffer, the
// candidate packet and the per-block errors, and holds no reference to the engine.
class PendingFrame {
public:
    virtual ~PendingFrame() = default;
    virtual Result<FinishedFrame> finish(const Metadata& meta) = 0;
};

// The GPU search of a frame, run to completion on the thread that owns the engine.
class GpuFrameEncoder {
public:
    virtual ~GpuFrameEncoder() = default;
    virtual Result<std::unique_ptr<PendingFrame>> prepare_astc_frame(const Metadata& meta,
                                                                     std::vector<std::uint8_t> frame) = 0;
    virtual Result<std::unique_ptr<PendingFrame>> prepare_hdr_frame(const Metadata& meta,
                                                                    std::vector<std::uint8_t> frame) = 0;
};

}  // namespace fqc
