#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "metal_engine/dxv_mov/dxv_mov.hpp"
#include "framequill_codec/error.hpp"
#include "framequill_mov/file.hpp"
#include "metal_engine/packet_source/packet_source.hpp"
#include "platform/gpu/gpu.hpp"
#include "hap/hap.h"

// Native reading of DXV 3 and Hap movies: samples are decoded to texture blocks on the CPU,
// then the resolve_dxv program samples the block textures and writes RGBA.
namespace fqc {

// Registers the resolve_dxv program; a decoder calls it before compiling the program, so the
// kernel is linked in even when nothing else refers to it.
void register_resolve_dxv_program();

// The name the program is compiled from.
inline constexpr const char* kResolveDxvProgram = "resolve_dxv";

// Modes of resolve_dxv (the 32-bit value at buffer index 0).
enum ResolveMode : std::uint32_t {
    kResolveOpaque = 1,          // BC1 read as RGB
    kResolvePlain = 2,           // BC3 as it is
    kResolveYcocg6 = 3,          // BC4 luma with half-size BC5 chroma
    kResolveScaledYcocg = 4,     // Hap Q
    kResolveScaledYcocgAlpha = 5,  // Hap Q with a BC4 alpha texture
    kResolveBptc = 6,            // BC7 as it is
    kResolvePremultiplied = 7,   // DXV DXT5, stored premultiplied
};

// Kinds 1 to 3 are the DXV decoder's; 4 to 6 are Hap-only layouts.
enum class BlockKind : std::uint32_t { bc1 = 1, bc3 = 2, ycocg6 = 3, scaled_ycocg = 4, scaled_ycocg_alpha = 5, bptc = 6 };

// Runs the Hap library's chunk work on the process-wide data-parallel pool.
void hap_work(HapWorkFunction work, void* context, unsigned int count, void* info);

// Turns one compressed sample of a stream into its output texture. One per stream; used by
// one thread at a time.
class DxvPacketDecoder {
public:
    static Result<DxvPacketDecoder> create(std::uint32_t width, std::uint32_t height, bool wide, bool hap);

    // The fewest bytes a sample of a width x height frame can take, so that a sample too
    // small for its claimed size is refused before frame-sized buffers exist: a Hap frame's
    // smallest texture (8 bytes a block) through snappy, which makes at most 64 bytes of
    // 3. DXV 3's own coding has no such floor.
    static std::uint64_t min_sample_size(std::uint32_t width, std::uint32_t height, bool hap);

    // The output texture, lent until the next decode or the decoder's end. A failed decode
    // leaves the previous picture in it.
    Result<gpu::TexturePtr> decode(std::span<const std::uint8_t> sample);

    // Tightly packed rows: 4 bytes a pixel, or 8 (16-bit little-endian) for a wide decoder.
    Status copy_rgba(std::span<std::uint8_t> destination) const;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    bool wide() const { return wide_; }
    const gpu::TexturePtr& output() const { return output_; }

private:
    DxvPacketDecoder() = default;

    struct Blocks {
        BlockKind kind;
        std::uint64_t bytes;
    };
    Result<Blocks> decode_hap(std::span<const std::uint8_t> sample);
    Result<Blocks> decode_dxv(std::span<const std::uint8_t> sample);
    Status prepare_textures(BlockKind kind);
    Status upload(BlockKind kind);

    std::vector<std::uint8_t> block_buffer_;
    std::vector<std::uint8_t> scratch_;
    gpu::DevicePtr device_;
    gpu::CommandQueuePtr queue_;
    gpu::PipelinePtr pipeline_;
    gpu::TexturePtr output_;
    std::optional<BlockKind> cached_kind_;
    gpu::TexturePtr primary_;
    gpu::TexturePtr secondary_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool wide_ = false;
    bool hap_ = false;
};

enum class DxvKind { dxv, hap };

// Frames of a DXV 3 or Hap movie. The caller gives the size and rate of its own probe; a
// movie whose index disagrees, or whose timing is not constant, is refused rather than
// guessed at.
class DxvSource : public PacketSource<DxvPacketDecoder> {
public:
    static Result<DxvSource> open(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                  bool wide, double fps);
    static Result<DxvSource> open_hap(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                      bool wide, double fps);
    static Result<DxvSource> open_kind(const std::filesystem::path& path, std::uint32_t width,
                                       std::uint32_t height, bool wide, double fps, DxvKind kind);

private:
    DxvSource(mov::PacketIndex index, std::uint32_t width, std::uint32_t height, bool wide, mov::File file,
              DxvPacketDecoder decoder);
};

}  // namespace fqc
