#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "framequill_astc_refine/astc_block_error.hpp"
#include "framequill_codec/error.hpp"
#include "framequill_codec/frame.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/gpu/kernel.hpp"
#include "framequill_codec/metadata.hpp"
#include "framequill_gpu/pending_frame.hpp"

namespace fqc {

// The pipelines of the LDR search; the LDR encoder builds them on its first encode and again
// when the block footprint changes.
struct AstcPipelines {
    gpu::PipelinePtr refine;
    gpu::PipelinePtr encode;
    gpu::PipelinePtr dispatch;
    std::uint32_t footprint = 0;

    static Result<AstcPipelines> create(const gpu::DevicePtr& device, std::uint32_t footprint);
};

// The GPU's LDR candidates for one frame, before the CPU refinement.
struct AstcCandidate {
    Words words;
    std::vector<AstcBlockError> errors;
    std::uint32_t gpu_refined = 0;  // blocks the SIMD search took on
};

// Inline parameters of the HDR kernels; `alpha` is the stream's alpha depth.
struct HdrParams {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t alpha = 0;
};

// The HDR program's pipelines, shared per device, and the buffers of one engine's HDR work.
struct HdrGpu {
    gpu::PipelinePtr encode;
    gpu::PipelinePtr alpha;
    gpu::PipelinePtr merge;
    // Flags decoded colour that is NaN or infinite, which playback refuses as the CPU does.
    gpu::PipelinePtr finite;
    gpu::BufferPtr limits;
    gpu::BufferPtr nonfinite;
    gpu::BufferPtr blocks;
    gpu::BufferPtr errors;
    gpu::BufferPtr plane;

    static Result<HdrGpu> create(const gpu::DevicePtr& device);
};

// A profile-3 packet as the GPU encoded it, with each block's mean squared colour error in the
// units of the 10-bit working image; the CPU refinement reads both.
struct HdrCandidate {
    std::vector<std::uint32_t> packet;
    std::vector<float> errors;
};

// The GPU engine for one device. Operations other than create take the engine exclusively;
// it may move between threads. Textures it returns belong to the caller.
class FqcGpu {
public:
    static Result<FqcGpu> create(gpu::DevicePtr device);

    // A texture of the packet's own blocks for LDR and opaque in-range HDR frames, else the
    // RGBA 16-bit result of the HDR merge pass.
    Result<gpu::TexturePtr> decode(const Metadata& meta, std::span<const std::uint32_t> words);
    // Plain RGBA (16-bit for profile 3, else 8-bit) of any texture the engine returned.
    Result<gpu::TexturePtr> resolve_texture(const Metadata& meta, const gpu::TexturePtr& texture);
    Status hdr_ready();
    Result<HdrCandidate> encode_hdr_candidate(const Metadata& meta, std::span<const std::uint16_t> samples);
    // A finished profile-3 packet: the GPU candidate, then the CPU refinement of its poorest
    // blocks on the calling thread.
    Result<std::vector<std::uint32_t>> encode_hdr(const Metadata& meta, std::span<const std::uint16_t> samples);

    // LDR encoding (profiles 0 and 1). The candidate alone, then the finished packet on the
    // calling thread; `encode` also takes 16-bit samples, rounded to 8 bits.
    Result<AstcCandidate> encode_astc_candidate(const Metadata& meta, std::span<const std::uint8_t> frame);
    Result<Words> encode_rgba8(const Metadata& meta, std::span<const std::uint8_t> frame);
    Result<Words> encode(const Metadata& meta, std::span<const std::uint16_t> samples);
    // Only the GPU stage; the pending frame owns `frame` (freed on failure) and is finished,
    // possibly on another thread, by PendingFrame::finish.
    Result<std::unique_ptr<PendingFrame>> prepare_astc_frame(const Metadata& meta, std::vector<std::uint8_t> frame);
    // The same for a profile-3 frame of RGBA 16-bit little-endian samples.
    Result<std::unique_ptr<PendingFrame>> prepare_hdr_frame(const Metadata& meta, std::vector<std::uint8_t> frame);

private:
    friend struct FqcGpuInternals;  // the engine's tests

    FqcGpu() = default;
    Result<gpu::TexturePtr> decode_hdr(const Metadata& meta, std::span<const std::uint32_t> words);
    // Grows `buffer` to at least `length` bytes; it never shrinks.
    Status reserve(gpu::BufferPtr& buffer, std::uint64_t length);

    gpu::DevicePtr device;
    gpu::CommandQueuePtr queue;
    gpu::PipelinePtr resolve;
    std::optional<AstcPipelines> astc;
    std::optional<HdrGpu> hdr;
    gpu::BufferPtr input;
    // Buffers of the LDR search, grown like `input`.
    gpu::BufferPtr candidates;
    gpu::BufferPtr block_errors;
    gpu::BufferPtr selected;
    gpu::BufferPtr seeds;
    gpu::BufferPtr selected_count;
    gpu::BufferPtr dispatch_args;
};

namespace hdr_gpu {

// 16-bit little-endian samples of a byte buffer: a view of the bytes themselves when they
// start on a 2-byte boundary and their count is even, else a copy.
struct Samples {
    std::vector<std::uint16_t> copy;
    std::span<const std::uint16_t> view;
};
Samples words(std::span<const std::uint8_t> bytes);

}  // namespace hdr_gpu

inline constexpr const char* resolve_program_source = "#pragma program fqc_resolve";
inline constexpr const char* hdr_program_source = "#pragma program fqc_hdr";

// The programs are compiled into the SDK; the engine registers them before compiling, since
// an unreferenced registrar would be dropped by the static linker.
void register_resolve_program();
void register_hdr_program();

// Copies texture 0, sampled at texel centres, into texture 1 of the same size (one thread per
// output pixel): compressed formats come out as their decoded texels.
void resolve_kernel(gpu::Invocation& invocation);

inline constexpr const char* astc_group_error =
    "Metal ASTC search requires 32-wide SIMD groups and 256 threads per group";
inline constexpr const char* ldr_playback_error = "FQC ASTC playback requires an Apple GPU with ASTC support";
inline constexpr std::uint32_t hdr_encode_group = 128;
inline constexpr const char* hdr_simd_error = "Metal HDR encoder requires 32-wide SIMD groups and 128 threads per group";
inline constexpr const char* hdr_family_error = "FQC 10 Bit High requires Apple GPU family 6 or newer (ASTC HDR)";

}  // namespace fqc
