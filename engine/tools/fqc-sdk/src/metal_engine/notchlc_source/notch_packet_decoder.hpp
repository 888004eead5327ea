#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "framequill_codec/error.hpp"
#include "platform/gpu/gpu.hpp"

namespace fqc {

// Decodes NLC1 packets of one stream: the payload is unpacked on the CPU and the picture
// rebuilt on the GPU into one output texture (RGBA16Unorm when wide, else RGBA8Unorm), which
// callers borrow until the next decode. One thread at a time.
class NotchPacketDecoder {
public:
    static Result<NotchPacketDecoder> create(std::uint32_t width, std::uint32_t height, bool wide);

    // The output texture; after a failure it keeps the previous frame.
    Result<gpu::TexturePtr> decode(std::span<const std::uint8_t> sample);

    // The output as tightly packed rows: 8 bytes a pixel (RGBA16, little-endian) when wide,
    // else 4.
    Status copy_rgba(std::span<std::uint8_t> destination) const;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool wide() const { return wide_; }

private:
    NotchPacketDecoder() = default;

    std::vector<std::uint8_t> payload_;
    gpu::DevicePtr device_;
    gpu::CommandQueuePtr queue_;
    gpu::PipelinePtr resolve_pipeline_;
    gpu::PipelinePtr offsets_pipeline_;
    gpu::TexturePtr output_;
    gpu::BufferPtr block_offsets_;
    gpu::BufferPtr payload_buffer_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool wide_ = false;
};

}  // namespace fqc
