#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <exception>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/kernel.hpp"

namespace gpu {
namespace {

constexpr uint64_t max_inline_bytes = 4096;
constexpr uint64_t max_threadgroups = uint64_t{1} << 32;

bool fits32(const Size& s) { return s.width <= UINT32_MAX && s.height <= UINT32_MAX && s.depth <= UINT32_MAX; }

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

CommandBufferPtr CommandQueue::command_buffer() { return std::make_shared<CommandBuffer>(device_); }

ComputeEncoderPtr CommandBuffer::compute_command_encoder() {
    if (status_ != CommandBufferStatus::NotEnqueued || encoder_open_) {
        if (encoding_error_.empty()) encoding_error_ = "Compute encoder requested while another is open or after commit";
    }
    encoder_open_ = true;
    return std::make_shared<ComputeCommandEncoder>(shared_from_this());
}

void CommandBuffer::commit() {
    if (status_ != CommandBufferStatus::NotEnqueued) return;
    status_ = CommandBufferStatus::Committed;
    auto finish_with = [&](std::string text) {
        status_ = CommandBufferStatus::Error;
        error_ = std::move(text);
    };
    if (!encoding_error_.empty()) return finish_with(encoding_error_);
    if (encoder_open_) return finish_with("Command buffer committed with an encoder still open");
    if (device_->fails_command_buffers()) return finish_with("GPU command buffer failed (device fault)");
    for (const Dispatch& dispatch : dispatches_) {
        if (auto ok = run(dispatch); !ok) return finish_with(std::move(ok.error()));
    }
    dispatches_.clear();
    status_ = CommandBufferStatus::Completed;
}

void CommandBuffer::wait_until_completed() {
    // Commit runs the work to its end, so a committed buffer has already finished.
}

Status CommandBuffer::run(const Dispatch& dispatch) {
    if (!dispatch.pipeline) return std::unexpected("Compute dispatch without a pipeline");
    const ComputePipelineState& pipeline = *dispatch.pipeline;
    if (pipeline.device() != device_) return std::unexpected("Compute pipeline belongs to another device");
    const Size tg = dispatch.threadgroup_size;
    if (tg.width == 0 || tg.height == 0 || tg.depth == 0) return std::unexpected("Empty threadgroup size");
    if (!fits32(tg) || tg.width * tg.height * tg.depth > pipeline.max_total_threads_per_threadgroup())
        return std::unexpected("Threadgroup exceeds " + std::to_string(pipeline.max_total_threads_per_threadgroup()) +
                               " threads for kernel " + pipeline.function().name());

    Size groups;
    if (dispatch.indirect_buffer) {
        const Buffer& arguments = *dispatch.indirect_buffer;
        if (dispatch.indirect_offset % 4 != 0 || dispatch.indirect_offset > arguments.length() ||
            arguments.length() - dispatch.indirect_offset < 12)
            return std::unexpected("Indirect dispatch arguments outside their buffer");
        uint32_t counts[3];
        std::memcpy(counts, static_cast<const std::byte*>(arguments.contents()) + dispatch.indirect_offset, 12);
        groups = {counts[0], counts[1], counts[2]};
    } else if (dispatch.grid_in_threads) {
        groups = {ceil_div(dispatch.grid.width, tg.width), ceil_div(dispatch.grid.height, tg.height),
                  ceil_div(dispatch.grid.depth, tg.depth)};
    } else {
        groups = dispatch.grid;
    }
    if (groups.width == 0 || groups.height == 0 || groups.depth == 0) return {};
    if (!fits32(groups) || groups.width > max_threadgroups / groups.height ||
        groups.width * groups.height > max_threadgroups / groups.depth)
        return std::unexpected("Dispatch of too many threadgroups");
    const uint64_t total = groups.width * groups.height * groups.depth;

    const uint3 group_size{static_cast<uint32_t>(tg.width), static_cast<uint32_t>(tg.height),
                           static_cast<uint32_t>(tg.depth)};
    const uint3 group_count{static_cast<uint32_t>(groups.width), static_cast<uint32_t>(groups.height),
                            static_cast<uint32_t>(groups.depth)};
    Size grid = dispatch.grid_in_threads
                    ? dispatch.grid
                    : Size{groups.width * tg.width, groups.height * tg.height, groups.depth * tg.depth};
    if (!fits32(grid)) return std::unexpected("Dispatch grid too large");
    const uint3 grid32{static_cast<uint32_t>(grid.width), static_cast<uint32_t>(grid.height),
                       static_cast<uint32_t>(grid.depth)};

    ErrorSink sink;
    const KernelFn& kernel = pipeline.function().kernel().fn;
    if (!kernel) return std::unexpected("Kernel " + pipeline.function().name() + " has no body");
    // Recycled texture memory is cleared here, once, rather than by the first of many threads.
    for (const auto& [index, texture] : dispatch.textures)
        if (texture) texture->settle();
    auto one_group = [&](uint64_t index) {
        const uint3 group{static_cast<uint32_t>(index % group_count.x),
                          static_cast<uint32_t>(index / group_count.x % group_count.y),
                          static_cast<uint32_t>(index / group_count.x / group_count.y)};
        // Edge groups of a grid given in threads hold only the threads inside the grid.
        const uint3 live{std::min(group_size.x, grid32.x - group.x * group_size.x),
                         std::min(group_size.y, grid32.y - group.y * group_size.y),
                         std::min(group_size.z, grid32.z - group.z * group_size.z)};
        Invocation invocation(dispatch, sink, group, group_count, group_size, live, grid32);
        try {
            kernel(invocation);
        } catch (const std::exception& e) {
            sink.fail(index, std::string("Kernel ") + pipeline.function().name() + " failed: " + e.what());
        } catch (...) {
            sink.fail(index, "Kernel " + pipeline.function().name() + " failed");
        }
    };
    try {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, total), [&](const tbb::blocked_range<uint64_t>& range) {
            for (uint64_t i = range.begin(); i != range.end(); ++i) one_group(i);
        });
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Dispatch failed: ") + e.what());
    }
    if (sink.failed()) return std::unexpected(pipeline.function().name() + ": " + sink.take());
    return {};
}

// ---------------------------------------------------------------- encoder

void ComputeCommandEncoder::encoding_error(std::string text) {
    if (owner_->encoding_error_.empty()) owner_->encoding_error_ = std::move(text);
}

void ComputeCommandEncoder::set_compute_pipeline_state(PipelinePtr pipeline) { state_.pipeline = std::move(pipeline); }

void ComputeCommandEncoder::set_buffer(BufferPtr buffer, uint64_t offset, uint32_t index) {
    if (buffer && offset > buffer->length()) encoding_error("Buffer offset beyond the buffer's end");
    state_.buffers[index] = Binding{std::move(buffer), offset, nullptr};
}

void ComputeCommandEncoder::set_bytes(const void* bytes, uint64_t length, uint32_t index) {
    if (length > max_inline_bytes || (length && !bytes)) {
        encoding_error("Inline bytes must be at most 4096 bytes");
        return;
    }
    const auto* p = static_cast<const std::byte*>(bytes);
    state_.buffers[index] = Binding{nullptr, 0, std::make_shared<const std::vector<std::byte>>(p, p + length)};
}

void ComputeCommandEncoder::set_texture(TexturePtr texture, uint32_t index) {
    state_.textures[index] = std::move(texture);
}

void ComputeCommandEncoder::record(Dispatch dispatch) {
    if (ended_) return encoding_error("Dispatch recorded after end_encoding");
    owner_->dispatches_.push_back(std::move(dispatch));
}

void ComputeCommandEncoder::dispatch_threads(Size threads_per_grid, Size threads_per_threadgroup) {
    Dispatch d = state_;
    d.grid = threads_per_grid;
    d.grid_in_threads = true;
    d.threadgroup_size = threads_per_threadgroup;
    record(std::move(d));
}

void ComputeCommandEncoder::dispatch_threadgroups(Size threadgroups_per_grid, Size threads_per_threadgroup) {
    Dispatch d = state_;
    d.grid = threadgroups_per_grid;
    d.threadgroup_size = threads_per_threadgroup;
    record(std::move(d));
}

void ComputeCommandEncoder::dispatch_threadgroups(BufferPtr indirect_buffer, uint64_t indirect_offset,
                                                  Size threads_per_threadgroup) {
    if (!indirect_buffer) return encoding_error("Indirect dispatch without an argument buffer");
    Dispatch d = state_;
    d.indirect_buffer = std::move(indirect_buffer);
    d.indirect_offset = indirect_offset;
    d.threadgroup_size = threads_per_threadgroup;
    record(std::move(d));
}

void ComputeCommandEncoder::end_encoding() {
    if (ended_) return;
    ended_ = true;
    owner_->encoder_open_ = false;
}

// ---------------------------------------------------------------- kernel side

void ErrorSink::fail(uint64_t group, std::string text) {
    std::lock_guard lock(mutex_);
    failed_.store(true, std::memory_order_relaxed);
    if (group < group_) {
        group_ = group;
        text_ = std::move(text);
    }
}

std::string ErrorSink::take() {
    std::lock_guard lock(mutex_);
    return std::move(text_);
}

uint32_t Invocation::constant_uint(uint32_t index) const {
    const auto value = dispatch_.pipeline->function().constants().uint_at(index);
    if (!value) {
        fail("Function constant " + std::to_string(index) + " was not set");
        return 0;
    }
    return *value;
}

bool Invocation::bound_bytes(uint32_t index, std::byte*& base, uint64_t& length) const {
    const auto found = dispatch_.buffers.find(index);
    if (found == dispatch_.buffers.end() || (!found->second.buffer && !found->second.bytes)) {
        fail("No buffer bound at index " + std::to_string(index));
        return false;
    }
    const Binding& binding = found->second;
    if (binding.bytes) {
        // Inline bytes are a private copy per dispatch; writes to them go nowhere visible.
        base = const_cast<std::byte*>(binding.bytes->data());
        length = binding.bytes->size();
    } else {
        base = static_cast<std::byte*>(binding.buffer->contents()) + binding.offset;
        length = binding.buffer->length() - binding.offset;
    }
    return true;
}

TextureView Invocation::texture(uint32_t index) const {
    const auto found = dispatch_.textures.find(index);
    if (found == dispatch_.textures.end() || !found->second) {
        fail("No texture bound at index " + std::to_string(index));
        return TextureView(nullptr, &sink_, group_index(), index);
    }
    return TextureView(found->second.get(), &sink_, group_index(), index);
}

void TextureView::fail_outside(uint32_t x, uint32_t y, const char* what) const {
    if (!texture_) {
        if (sink_) sink_->fail(group_, std::string(what) + " of an unbound texture " + std::to_string(index_));
        return;
    }
    if (sink_)
        sink_->fail(group_, std::string(what) + " outside texture " + std::to_string(index_) + " at (" +
                                std::to_string(x) + ", " + std::to_string(y) + ")");
}

void TextureView::read_row(uint32_t x, uint32_t y, uint32_t count, float4* out) const {
    if (run_inside(x, y, count)) {
        texture_->texels(x, y, count, out);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = uint64_t{x} + i;
        out[i] = at <= UINT32_MAX ? read(static_cast<uint32_t>(at), y) : float4{};
    }
}

void TextureView::write_row(const float4* values, uint32_t x, uint32_t y, uint32_t count) const {
    if (run_inside(x, y, count) && texture_->shader_write()) {
        texture_->store_row(x, y, count, values);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = uint64_t{x} + i;
        if (at <= UINT32_MAX) write(values[i], static_cast<uint32_t>(at), y);
    }
}

void TextureView::sample_centres(uint32_t x, uint32_t y, uint32_t count, float4* out) const {
    if (run_inside(x, y, count)) {
        texture_->texels(x, y, count, out);
        return;
    }
    const Sampler nearest{Filter::Nearest, Coordinates::Pixel};
    for (uint32_t i = 0; i < count; ++i)
        out[i] = sample(nearest, static_cast<float>(uint64_t{x} + i) + 0.5f, static_cast<float>(y) + 0.5f);
}

void TextureView::fail_unwritable() const {
    if (sink_) sink_->fail(group_, "Write to texture " + std::to_string(index_) + " without write usage");
}

void TextureView::fail_unbound_sample() const {
    if (sink_) sink_->fail(group_, "Sample of an unbound texture " + std::to_string(index_));
}

}  // namespace gpu
