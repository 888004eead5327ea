#include "metal_engine/notchlc_source/notch_packet_decoder.hpp"

#include <cstring>

#include "metal_engine/notchlc_source/notchlc_kernels.hpp"
#include "metal_engine/notchlc_unpack/notchlc_unpack.hpp"
#include "metal_engine/packet_source/packet_source.hpp"
#include "framequill_bytes/byte_order.hpp"
#include "framequill_codec/foreign_codes.hpp"

namespace fqc {

namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

Result<NotchPacketDecoder> NotchPacketDecoder::create(std::uint32_t width, std::uint32_t height, bool wide) {
    if (width < 1 || width > max_dimension || height < 1 || height > max_dimension)
        return invalid("Invalid decoder dimensions");
    NotchPacketDecoder d;
    d.device_ = gpu::default_device();
    if (!d.device_) return fail("NotchLC requires Metal");
    d.queue_ = d.device_->new_command_queue();
    register_notchlc_program();
    auto library = d.device_->new_library_with_source(notchlc_program_name);
    if (!library) return fail(library.error());
    for (auto [name, pipeline] : {std::pair{"notchlc_resolve_rgba_tg", &d.resolve_pipeline_},
                                  std::pair{"notchlc_precompute_y_offsets", &d.offsets_pipeline_}}) {
        auto function = (*library)->new_function(name);
        if (!function) return fail(function.error());
        auto state = d.device_->new_compute_pipeline_state(*function);
        if (!state) return fail(state.error());
        *pipeline = *state;
    }
    d.output_ = d.device_->new_texture({.format = wide ? gpu::PixelFormat::RGBA16Unorm : gpu::PixelFormat::RGBA8Unorm,
                                        .width = width,
                                        .height = height,
                                        .shader_read = true,
                                        .shader_write = true});
    d.block_offsets_ = d.device_->new_buffer(4 * ceil_div(width, 4) * ceil_div(height, 4));
    if (!d.output_ || !d.block_offsets_) return fail("Could not allocate NotchLC decoder resources");
    d.width_ = width;
    d.height_ = height;
    d.wide_ = wide;
    return d;
}

Result<gpu::TexturePtr> NotchPacketDecoder::decode(std::span<const std::uint8_t> sample) {
    const std::uint64_t limit = max_foreign_packet_bytes(width_, height_);
    if (sample.size() < notchlc_packet_header_size || sample.size() > limit)
        return invalid("Invalid compressed sample size");
    if (load_le32(sample, 4) > limit) return invalid("Oversized NotchLC payload");

    if (auto unpacked = unpack_notchlc_payload(sample, payload_); !unpacked) return std::unexpected(unpacked.error());
    const auto params = parse_notchlc_params(payload_);
    if (!params) return std::unexpected(params.error());
    if (params->width != width_ || params->height != height_) return invalid("NotchLC frame dimensions changed");

    const std::uint64_t length = payload_.size();
    const std::uint64_t rows = ceil_div(height_, 4);
    if (length < 4 * ceil_div(width_, 4) * rows + params->y_control_data_offset || length < 4 * rows + 40)
        return invalid("Truncated NotchLC control tables");
    if (auto checked = check_notchlc_block_offsets(payload_, *params); !checked)
        return std::unexpected(checked.error());

    if (!payload_buffer_ || payload_buffer_->length() < length) {
        payload_buffer_ = device_->new_buffer(length);
        if (!payload_buffer_) return fail("Could not allocate the NotchLC payload buffer");
    }
    std::memcpy(payload_buffer_->contents(), payload_.data(), length);

    const gpu::CommandBufferPtr commands = queue_->command_buffer();
    const gpu::ComputeEncoderPtr encoder = commands->compute_command_encoder();
    encoder->set_compute_pipeline_state(offsets_pipeline_);
    encoder->set_buffer(payload_buffer_, 0, 0);
    encoder->set_bytes(&*params, sizeof(NotchLcFrameParams), 1);
    encoder->set_buffer(block_offsets_, 0, 2);
    encoder->dispatch_threads({rows, 1, 1}, {offsets_pipeline_->thread_execution_width(), 1, 1});
    encoder->set_compute_pipeline_state(resolve_pipeline_);
    encoder->set_texture(output_, 0);
    encoder->dispatch_threadgroups({ceil_div(width_, 16), ceil_div(height_, 16), 1}, {16, 16, 1});
    encoder->end_encoding();
    commands->commit();
    commands->wait_until_completed();
    if (commands->status() != gpu::CommandBufferStatus::Completed) return fail("NotchLC Metal reconstruction failed");
    return output_;
}

Status NotchPacketDecoder::copy_rgba(std::span<std::uint8_t> destination) const {
    return copy_packed_rgba(*output_, width_, height_, wide_, destination);
}

}  // namespace fqc
