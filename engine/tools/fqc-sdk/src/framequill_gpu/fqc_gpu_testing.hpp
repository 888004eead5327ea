#pragma once

#include <optional>

#include "framequill_gpu/fqc_gpu.hpp"

namespace fqc {

// What the engine's tests look at inside it: shared pipelines, grown buffers, the queue.
struct FqcGpuInternals {
    static const gpu::DevicePtr& device(const FqcGpu& engine) { return engine.device; }
    static const gpu::CommandQueuePtr& queue(const FqcGpu& engine) { return engine.queue; }
    static const gpu::PipelinePtr& resolve(const FqcGpu& engine) { return engine.resolve; }
    static const std::optional<AstcPipelines>& astc(const FqcGpu& engine) { return engine.astc; }
    static const std::optional<HdrGpu>& hdr(const FqcGpu& engine) { return engine.hdr; }
    static const gpu::BufferPtr& input(const FqcGpu& engine) { return engine.input; }
};

}  // namespace fqc
