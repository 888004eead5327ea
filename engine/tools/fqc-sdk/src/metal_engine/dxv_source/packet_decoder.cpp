#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "metal_engine/dxv_source/dxv_source.hpp"
#include "framequill_codec/foreign_codes.hpp"
#include "framequill_codec/metadata.hpp"
#include "framequill_dxv_packet/framequill_dxv_packet.h"

namespace fqc {
namespace {

constexpr std::uint64_t kSampleSlack = 1u << 20;

std::uint64_t ceil4(std::uint64_t v) { return (v + 3) / 4; }

struct Layout {
    gpu::PixelFormat primary;
    std::uint64_t primary_block_bytes;
    std::optional<gpu::PixelFormat> secondary;  // none: the primary is bound twice
    std::uint32_t mode;
};

Layout layout(BlockKind kind, bool hap) {
    switch (kind) {
    case BlockKind::bc1: return {gpu::PixelFormat::BC1_RGBA, 8, std::nullopt, kResolveOpaque};
    case BlockKind::bc3:
        return {gpu::PixelFormat::BC3_RGBA, 16, std::nullopt, hap ? kResolvePlain : kResolvePremultiplied};
    case BlockKind::ycocg6: return {gpu::PixelFormat::BC4_RUnorm, 8, gpu::PixelFormat::BC5_RGUnorm, kResolveYcocg6};
    case BlockKind::scaled_ycocg: return {gpu::PixelFormat::BC3_RGBA, 16, std::nullopt, kResolveScaledYcocg};
    case BlockKind::scaled_ycocg_alpha:
        return {gpu::PixelFormat::BC3_RGBA, 16, gpu::PixelFormat::BC4_RUnorm, kResolveScaledYcocgAlpha};
    case BlockKind::bptc: return {gpu::PixelFormat::BC7_RGBAUnorm, 16, std::nullopt, kResolveBptc};
    }
    return {};
}

}  // namespace

void hap_work(HapWorkFunction work, void* context, unsigned int count, void*) {
    tbb::parallel_for(0u, count, [&](unsigned int i) { work(context, i); });
}

Result<DxvPacketDecoder> DxvPacketDecoder::create(std::uint32_t width, std::uint32_t height, bool wide, bool hap) {
    if (width < 1 || width > max_dimension || height < 1 || height > max_dimension)
        return fail("Invalid decoder dimensions");
    gpu::DevicePtr device = gpu::default_device();
    if (!device) return fail("DXV conversion requires Metal");
    DxvPacketDecoder decoder;
    decoder.queue_ = device->new_command_queue();
    register_resolve_dxv_program();
    auto library = device->new_library_with_source(kResolveDxvProgram);
    if (!library) return fail(library.error());
    auto function = (*library)->new_function(kResolveDxvProgram);
    if (!function) return fail(function.error());
    auto pipeline = device->new_compute_pipeline_state(*function);
    if (!pipeline) return fail(pipeline.error());
    decoder.pipeline_ = std::move(*pipeline);
    decoder.output_ = device->new_texture({.format = wide ? gpu::PixelFormat::RGBA16Unorm : gpu::PixelFormat::RGBA8Unorm,
                                           .width = width,
                                           .height = height,
                                           .shader_read = true,
                                           .shader_write = true});
    if (!decoder.queue_ || !decoder.output_) return fail("DXV Metal reconstruction failed");
    decoder.device_ = std::move(device);
    decoder.width_ = width;
    decoder.height_ = height;
    decoder.wide_ = wide;
    decoder.hap_ = hap;
    return decoder;
}

Result<DxvPacketDecoder::Blocks> DxvPacketDecoder::decode_hap(std::span<const std::uint8_t> sample) {
    const std::uint64_t blocks = ceil4(width_) * ceil4(height_);
    unsigned int textures = 0;
    if (HapGetFrameTextureCount(sample.data(), sample.size(), &textures) != HAP_RESULT_OK || textures < 1 ||
        textures > 2)
        return fail("Unsupported HAP plane count");
    std::size_t used = 0;
    unsigned int format = 0;
    if (HapDecode(sample.data(), sample.size(), 0, hap_work, nullptr, block_buffer_.data(), 16 * blocks, &used,
                  &format) != HAP_RESULT_OK)
        return fail("HAP texture decode failed");
    BlockKind kind;
    switch (format) {
    case HAP_FORMAT_YCOCG_DXT5: kind = BlockKind::scaled_ycocg; break;
    case HAP_FORMAT_RGB_DXT1: kind = BlockKind::bc1; break;
    case HAP_FORMAT_RGBA_DXT5: kind = BlockKind::bc3; break;
    case HAP_FORMAT_RGBA_BPTC: kind = BlockKind::bptc; break;
    default: return fail("Unsupported HAP texture format");
    }
    if (textures == 1) return Blocks{kind, used};
    if (format != HAP_FORMAT_YCOCG_DXT5 || used != 16 * blocks) return fail("Unsupported HAP multi-plane layout");
    std::size_t alpha_used = 0;
    unsigned int alpha_format = 0;
    if (HapDecode(sample.data(), sample.size(), 1, hap_work, nullptr, block_buffer_.data() + 16 * blocks,
                  16 * blocks, &alpha_used, &alpha_format) != HAP_RESULT_OK ||
        alpha_format != HAP_FORMAT_A_RGTC1 || alpha_used != 8 * blocks)
        return fail("Invalid HAP alpha plane");
    return Blocks{BlockKind::scaled_ycocg_alpha, 24 * blocks};
}

Result<DxvPacketDecoder::Blocks> DxvPacketDecoder::decode_dxv(std::span<const std::uint8_t> sample) {
    const std::uint64_t blocks = ceil4(width_) * ceil4(height_);
    const std::size_t scratch = framequill_dxv_scratch_size_for_packet(sample.data(), sample.size(), width_, height_);
    if (scratch > 128 * blocks + kSampleSlack) return fail("Oversized DXV scratch buffer");
    if (scratch_.size() < scratch) scratch_.resize(scratch);
    std::uint32_t kind = 0;
    std::size_t used = 0;
    const int code = framequill_dxv_decode_packet_with_scratch(
        sample.data(), sample.size(), width_, height_, block_buffer_.data(), block_buffer_.size(), &kind, &used,
        scratch_.empty() ? nullptr : scratch_.data(), scratch_.size());
    if (code != FRAMEQUILL_DXV_OK) return fail("Native DXV decode failed (" + std::to_string(code) + ")");
    if (kind < 1 || kind > 3) return fail("Unknown DXV texture format");
    return Blocks{static_cast<BlockKind>(kind), used};
}

Status DxvPacketDecoder::prepare_textures(BlockKind kind) {
    if (cached_kind_ == kind) return {};
    const Layout l = layout(kind, hap_);
    gpu::TexturePtr primary = device_->new_texture({.format = l.primary, .width = width_, .height = height_});
    gpu::TexturePtr secondary = primary;
    if (kind == BlockKind::ycocg6)
        secondary = device_->new_texture({.format = *l.secondary, .width = width_ / 2, .height = height_ / 2});
    else if (l.secondary)
        secondary = device_->new_texture({.format = *l.secondary, .width = width_, .height = height_});
    // A YCoCg-6 frame narrower or lower than 2 pixels has no chroma plane to build.
    if (!primary || !secondary) return fail("DXV Metal reconstruction failed");
    cached_kind_ = kind;
    primary_ = std::move(primary);
    secondary_ = std::move(secondary);
    return {};
}

Status DxvPacketDecoder::upload(BlockKind kind) {
    const Layout l = layout(kind, hap_);
    const std::uint64_t blocks = ceil4(width_) * ceil4(height_);
    const std::uint64_t length = block_buffer_.size();
    auto replaced = primary_->replace_region({0, 0, width_, height_}, 0, block_buffer_.data(),
                                             l.primary_block_bytes * ceil4(width_), length);
    if (replaced && kind == BlockKind::ycocg6) {
        const std::uint64_t cw = ceil4(width_ / 2);
        replaced = secondary_->replace_region({0, 0, width_ / 2, height_ / 2}, 0, block_buffer_.data() + 8 * blocks,
                                              16 * cw, length - 8 * blocks);
    } else if (replaced && kind == BlockKind::scaled_ycocg_alpha) {
        replaced = secondary_->replace_region({0, 0, width_, height_}, 0, block_buffer_.data() + 16 * blocks,
                                              8 * ceil4(width_), length - 16 * blocks);
    }
    if (!replaced) return fail("DXV Metal reconstruction failed");
    return {};
}

std::uint64_t DxvPacketDecoder::min_sample_size(std::uint32_t width, std::uint32_t height, bool hap) {
    constexpr std::uint64_t smallest = 4;
    if (!hap) return smallest;
    const std::uint64_t texture = 8 * ceil4(width) * ceil4(height);
    return std::max(smallest, (texture * 3 + 63) / 64);
}

Result<gpu::TexturePtr> DxvPacketDecoder::decode(std::span<const std::uint8_t> sample) {
    if (sample.size() < min_sample_size(width_, height_, hap_) ||
        sample.size() > max_foreign_packet_bytes(width_, height_))
        return fail("Invalid compressed sample size");
    const std::uint64_t blocks = ceil4(width_) * ceil4(height_);
    if (block_buffer_.size() < 32 * blocks) block_buffer_.resize(32 * blocks, 0);

    auto decoded = hap_ ? decode_hap(sample) : decode_dxv(sample);
    if (!decoded) return std::unexpected(decoded.error());
    std::uint64_t expected = 0;
    switch (decoded->kind) {
    case BlockKind::bc1: expected = 8 * blocks; break;
    case BlockKind::bc3:
    case BlockKind::scaled_ycocg:
    case BlockKind::bptc: expected = 16 * blocks; break;
    case BlockKind::ycocg6: expected = 8 * blocks + 16 * ceil4(width_ / 2) * ceil4(height_ / 2); break;
    case BlockKind::scaled_ycocg_alpha: expected = 24 * blocks; break;
    default: return fail("Unknown DXV texture format");
    }
    if (decoded->bytes != expected) return fail("Invalid native DXV payload length");

    if (auto prepared = prepare_textures(decoded->kind); !prepared) return std::unexpected(prepared.error());
    if (auto uploaded = upload(decoded->kind); !uploaded) return std::unexpected(uploaded.error());

    const std::uint32_t mode = layout(decoded->kind, hap_).mode;
    gpu::CommandBufferPtr commands = queue_->command_buffer();
    gpu::ComputeEncoderPtr encoder = commands->compute_command_encoder();
    encoder->set_compute_pipeline_state(pipeline_);
    encoder->set_texture(primary_, 0);
    encoder->set_texture(secondary_, 1);
    encoder->set_texture(output_, 2);
    encoder->set_bytes(&mode, sizeof mode, 0);
    encoder->dispatch_threads({width_, height_, 1}, {8, 8, 1});
    encoder->end_encoding();
    commands->commit();
    commands->wait_until_completed();
    if (commands->status() != gpu::CommandBufferStatus::Completed) return fail("DXV Metal reconstruction failed");
    return output_;
}

Status DxvPacketDecoder::copy_rgba(std::span<std::uint8_t> destination) const {
    return copy_packed_rgba(*output_, width_, height_, wide_, destination);
}

}  // namespace fqc
