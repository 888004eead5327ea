#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/kernel.hpp"
#include "platform/gpu/texture_handle.h"

namespace {

// Inline parameters bound with set_bytes at index 2; run_simd_scale fills count with the input
// size, and the kernel reads scale.
struct GridParams {
    uint32_t count;
    float scale;
};

// out[i] = in[i] * scale + (sum of the SIMD group's inputs); lanes past the grid are absent.
void simd_scale_kernel(gpu::Invocation& inv) {
    // Bindings match run_simd_scale: input at buffer 0, output at buffer 1, parameters at index 2.
    const auto in = inv.buffer<const float>(0);
    const auto out = inv.buffer<float>(1);
    const GridParams p = inv.params<GridParams>(2);
    // Grid index of this threadgroup's first thread; with 64-thread groups, threadgroup 15 starts
    // at 960.
    const uint32_t base = inv.threadgroup_position_in_grid().x * inv.threads_per_threadgroup().x;
    // The callback gets the SIMD group's offset inside the threadgroup and its live lane count; in
    // the last 40-thread group of a 1000-thread grid, the second SIMD group has first 32 and live
    // 8, covering elements 992 to 999.
    inv.for_each_simdgroup([&](uint32_t, uint32_t first, uint32_t live) {
        // Zero-filled so lanes past the grid add nothing to the sum.
        float v[gpu::simd_width] = {};
        for (uint32_t lane = 0; lane < live; ++lane) v[lane] = in[base + first + lane];
        // One sum for the whole SIMD group, added to every live lane.
        const float sum = gpu::simd_sum(v);
        // Only live lanes are written, so no element past the grid is touched.
        for (uint32_t lane = 0; lane < live; ++lane) out[base + first + lane] = v[lane] * p.scale + sum;
    });
}

// Marks inputs above the footprint constant; slot order varies, the set does not.
void select_kernel(gpu::Invocation& inv) {
    // Input at buffer 0, output slots at buffer 1, the shared selection counter at buffer 2.
    const auto in = inv.buffer<const uint32_t>(0);
    const auto list = inv.buffer<uint32_t>(1);
    const auto count = inv.buffer<uint32_t>(2);
    // Function constant 0, fixed when the pipeline is built with pipeline("select", threshold).
    const uint32_t threshold = inv.constant_uint(0);
    inv.for_each_thread([&](gpu::uint3 local) {
        const uint32_t i = inv.thread_position_in_grid(local).x;
        // The relaxed fetch-add gives each selected index its own slot, so the list holds each
        // selected index once and count ends at the number selected; only slot order depends on
        // scheduling.
        if (in[i] > threshold) list[gpu::atomic_fetch_add_relaxed(count[0], 1u)] = i;
    });
}

// Turns the selection count into indirect dispatch arguments: x threadgroups equal to the count, y
// and z of 1, so consume runs one threadgroup per selected entry.
void arguments_kernel(gpu::Invocation& inv) {
    const auto count = inv.buffer<uint32_t>(0);
    const auto arguments = inv.buffer<uint32_t>(1);
    // Read after the select encoder has finished, so the count is final.
    arguments[0] = gpu::atomic_load_relaxed(count[0]);
    arguments[1] = 1;
    arguments[2] = 1;
}

// One threadgroup per selected entry.
void consume_kernel(gpu::Invocation& inv) {
    const auto list = inv.buffer<const uint32_t>(0);
    const auto out = inv.buffer<uint32_t>(1);
    // Each selected index appears once in the list, so each output slot has one writer and ends at
    // the threadgroup's thread count (256 in run_selection).
    out[list[inv.threadgroup_position_in_grid().x]] += inv.thread_count();
}

// Writes x/10 and y/10 to red and green, 0.5 to blue and 2.0 to alpha; in a unorm texture, red
// above 1 for x of 10 to 12 and the alpha of 2.0 are clamped, which the gradient test checks.
void gradient_kernel(gpu::Invocation& inv) {
    const gpu::TextureView texture = inv.texture(0);
    inv.for_each_thread([&](gpu::uint3 local) {
        const gpu::uint3 p = inv.thread_position_in_grid(local);
        texture.write({p.x / 10.0f, p.y / 10.0f, 0.5f, 2.0f}, p.x, p.y);
    });
}

// Writes a fixed nonzero word at the index given by parameter 1 into buffer 0; the failure cases
// use it to reach past a binding, and the follow-up dispatch uses it to show whether later work
// ran.
void poke_kernel(gpu::Invocation& inv) {
    const auto target = inv.buffer<uint32_t>(0);
    target[inv.params<uint32_t>(1)] = 0xDEADBEEF;
}

// Reads the texel at the coordinates in parameter 0 from texture 0 and stores its red channel in
// buffer 1; used to provoke a read outside a texture.
void read_texel_kernel(gpu::Invocation& inv) {
    const auto where = inv.params<gpu::uint3>(0);
    const gpu::float4 t = inv.texture(0).read(where.x, where.y);
    inv.buffer<float>(1)[0] = t.x;
}

// A run of count texels starting at (x, y) and going right along one row, passed inline at index
// 0.
struct RowRun {
    uint32_t x, y, count;
};

// Copies a run of one row from texture 0 to texture 1, as a run or texel by texel.
void copy_run_kernel(gpu::Invocation& inv) {
    // The run comes in through set_bytes at index 0 in run_into.
    const RowRun run = inv.params<RowRun>(0);
    gpu::Lanes<gpu::float4> texels;
    // read_row fills the lane array for the whole run, and write_row stores it at the same
    // position in texture 1.
    inv.texture(0).read_row(run.x, run.y, run.count, texels);
    inv.texture(1).write_row(texels, run.x, run.y, run.count);
}

// The per-texel counterpart of copy_run_kernel; the row-run test requires both to give identical
// bytes and identical error text.
void copy_texels_kernel(gpu::Invocation& inv) {
    const RowRun run = inv.params<RowRun>(0);
    for (uint32_t i = 0; i < run.count; ++i)
        inv.texture(1).write(inv.texture(0).read(run.x + i, run.y), run.x + i, run.y);
}

// Nearest samples at the pixel centres of a run, as a run or one by one.
void sample_run_kernel(gpu::Invocation& inv) {
    // Same binding layout as copy_run_kernel, but the run goes through sample_centres instead of
    // read_row.
    const RowRun run = inv.params<RowRun>(0);
    gpu::Lanes<gpu::float4> texels;
    inv.texture(0).sample_centres(run.x, run.y, run.count, texels);
    inv.texture(1).write_row(texels, run.x, run.y, run.count);
}

void sample_texels_kernel(gpu::Invocation& inv) {
    const RowRun run = inv.params<RowRun>(0);
    // Nearest filtering in pixel coordinates, so a coordinate of x + 0.5 lands on the centre of
    // texel x.
    const gpu::Sampler nearest{gpu::Filter::Nearest, gpu::Coordinates::Pixel};
    for (uint32_t i = 0; i < run.count; ++i) {
        // Positions past the sampled texture's edges are clamped by the sampler; the sampled-run
        // test expects these runs to complete.
        const float x = static_cast<float>(run.x + i) + 0.5f, y = static_cast<float>(run.y) + 0.5f;
        inv.texture(1).write(inv.texture(0).sample(nearest, x, y), run.x + i, run.y);
    }
}

// Runs during static initialization, so the programs exist before any library is built; the Gpu
// fixture checks the flag.
const bool registered = [] {
    // Each entry gives a kernel name and function, optionally a thread limit per threadgroup (1024
    // applies when none is given); small_groups reuses the simd_scale kernel with a limit of 256
    // for the limit-exceeded failure case.
    gpu::register_program("test_grid", {{"simd_scale", simd_scale_kernel},
                                        {"gradient", gradient_kernel},
                                        {"copy_run", copy_run_kernel},
                                        {"copy_texels", copy_texels_kernel},
                                        {"sample_run", sample_run_kernel},
                                        {"sample_texels", sample_texels_kernel},
                                        {"poke", poke_kernel},
                                        {"read_texel", read_texel_kernel},
                                        {"small_groups", simd_scale_kernel, 256}});
    // select allows 1024 threads per threadgroup and needs function constant 0, so new_function
    // without a value for it fails; consume is capped at 256 threads.
    gpu::register_program("test_select", {{"select", select_kernel, 1024, {0}},
                                          {"arguments", arguments_kernel},
                                          {"consume", consume_kernel, 256}});
    return true;
}();

// Device, library built from source, and command queue shared by one test's dispatches.
struct Gpu {
    gpu::DevicePtr device;
    gpu::LibraryPtr library;
    gpu::CommandQueuePtr queue;

    explicit Gpu(gpu::DeviceOptions options = {}, std::string_view source = "#pragma program test_grid\n"
                                                                           "#pragma program test_select\n") {
        EXPECT_TRUE(registered);
        device = gpu::make_device(std::move(options));
        auto built = device->new_library_with_source(source);
        EXPECT_TRUE(built) << built.error();
        // On a failed build the error is reported and library stays empty.
        if (built) library = *built;
        // The queue comes from the same device, so pipelines built here belong to it.
        queue = device->new_command_queue();
    }

    // constant, when given, becomes function constant 0, as select needs.
    gpu::PipelinePtr pipeline(std::string_view name, std::optional<uint32_t> constant = std::nullopt) {
        gpu::FunctionConstantValues constants;
        if (constant) constants.set_uint(0, *constant);
        auto function = library->new_function(name, constants);
        EXPECT_TRUE(function) << function.error();
        auto built = device->new_compute_pipeline_state(*function);
        EXPECT_TRUE(built) << built.error();
        return *built;
    }

    template <class T>
    gpu::BufferPtr buffer(const std::vector<T>& values) {
        // Creates a device buffer holding a byte copy of the vector's elements.
        return device->new_buffer(values.data(), values.size() * sizeof(T));
    }
};

// Copies the whole elements held by the buffer into a vector; trailing bytes that do not fill an
// element are left out.
template <class T>
std::vector<T> contents(const gpu::BufferPtr& buffer) {
    // Element count is the buffer length divided by sizeof(T), rounding down.
    std::vector<T> out(buffer->length() / sizeof(T));
    std::memcpy(out.data(), buffer->contents(), out.size() * sizeof(T));
    return out;
}

// Runs simd_scale once over the input with scale 0.5 and returns the output buffer as floats.
std::vector<float> run_simd_scale(Gpu& g, const std::vector<float>& input, int pool_threads) {
    const gpu::PipelinePtr pipeline = g.pipeline("simd_scale");
    // Output holds one 4-byte float per input element.
    const gpu::BufferPtr in = g.buffer(input), out = g.device->new_buffer(input.size() * 4);
    const GridParams params{static_cast<uint32_t>(input.size()), 0.5f};
    const gpu::CommandBufferPtr commands = g.queue->command_buffer();
    const gpu::ComputeEncoderPtr encoder = commands->compute_command_encoder();
    encoder->set_compute_pipeline_state(pipeline);
    encoder->set_buffer(in, 0, 0);
    encoder->set_buffer(out, 0, 1);
    encoder->set_bytes(&params, sizeof params, 2);
    // 1000 threads in groups of 64 give 16 threadgroups, the last holding 40 threads.
    encoder->dispatch_threads({input.size(), 1, 1}, {64, 1, 1});
    encoder->end_encoding();
    // commit runs inside a TBB arena of pool_threads threads, which is how the tests vary the
    // parallelism of the same work.
    tbb::task_arena(pool_threads).execute([&] { commands->commit(); });
    commands->wait_until_completed();
    EXPECT_EQ(commands->status(), gpu::CommandBufferStatus::Completed) << commands->error();
    return contents<float>(out);
}

TEST(Commands, GridGivesTheSameBitsForAnyPoolSize) {
    Gpu g;
    std::vector<float> input(1000);  // the last threadgroup holds 40 threads
    // Values of about ±1e6 mixed with fractions make float sums depend on addition order, so
    // identical bits across pool sizes show the order does not vary.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 17) * 1e-3f + (i % 5 ? 1e6f : -1e6f);
    const std::vector<float> reference = run_simd_scale(g, input, 1);
    // Pool sizes of 2, 3 and 8 must match the single-thread run bit for bit.
    for (int threads : {2, 3, 8}) EXPECT_EQ(run_simd_scale(g, input, threads), reference) << threads;

    // Each SIMD group's sum covers exactly its own live lanes.
    float lanes[gpu::simd_width] = {};
    // Element 999 lies in the SIMD group spanning 992 to 999 (offset 32 in the group starting at
    // 960), so its sum covers exactly 8 inputs with the other lanes zero.
    for (uint32_t lane = 0; lane < 8; ++lane) lanes[lane] = input[992 + lane];
    EXPECT_EQ(reference[999], input[999] * 0.5f + gpu::simd_sum(lanes));
}

TEST(Commands, TwoDimensionalGridWritesTextureWithClamping) {
    Gpu g;
    // 16-bit unorm storage with shader writes enabled, since the kernel writes it.
    const gpu::TexturePtr texture = g.device->new_texture(
        {.format = gpu::PixelFormat::RGBA16Unorm, .width = 13, .height = 9, .shader_write = true});
    const gpu::CommandBufferPtr commands = g.queue->command_buffer();
    const gpu::ComputeEncoderPtr encoder = commands->compute_command_encoder();
    encoder->set_compute_pipeline_state(g.pipeline("gradient"));
    encoder->set_texture(texture, 0);
    // A 13 by 9 grid in 8 by 8 groups needs 2 by 2 threadgroups, with partial groups on the right
    // and bottom edges.
    encoder->dispatch_threads({13, 9, 1}, {8, 8, 1});
    encoder->end_encoding();
    commands->commit();
    commands->wait_until_completed();
    ASSERT_EQ(commands->status(), gpu::CommandBufferStatus::Completed) << commands->error();
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 13; ++x) {
            const gpu::float4 t = texture->texel(x, y);
            // Expected values go through the same unorm16 conversion, so x/10 above 1 for x of 10
            // to 12 is compared after clamping.
            EXPECT_EQ(t.x, gpu::float_to_unorm16(x / 10.0f) / 65535.0f);
            EXPECT_EQ(t.y, gpu::float_to_unorm16(y / 10.0f) / 65535.0f);
            // Blue 0.5 is stored as 32768 of 65535.
            EXPECT_EQ(t.z, 32768 / 65535.0f);
            // Alpha written as 2.0 comes back clamped to 1.0.
            EXPECT_EQ(t.w, 1.0f);
        }
}

// The command buffer is kept so callers can read its status and error text.
struct RunOutput {
    gpu::CommandBufferPtr commands;
    std::vector<uint8_t> bytes;
};

// One threadgroup of a row-run kernel from `in` into a new texture `out`: the committed command
// buffer and the bytes the new texture holds afterwards.
RunOutput run_into(Gpu& g, const char* kernel, const gpu::TexturePtr& in, const gpu::Device::TextureDescriptor& out,
                   const RowRun& run) {
    // A fresh output texture per run, so results from one kernel cannot leak into the other's.
    const gpu::TexturePtr texture = g.device->new_texture(out);
    const gpu::CommandBufferPtr commands = g.queue->command_buffer();
    const gpu::ComputeEncoderPtr encoder = commands->compute_command_encoder();
    encoder->set_compute_pipeline_state(g.pipeline(kernel));
    encoder->set_texture(in, 0);
    encoder->set_texture(texture, 1);
    encoder->set_bytes(&run, sizeof run, 0);
    // One thread in one threadgroup; the kernels loop over the run themselves.
    encoder->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
    encoder->end_encoding();
    commands->commit();
    // Tight row pitch of width times block bytes; the output formats used here are uncompressed.
    const uint64_t row_bytes = out.width * gpu::format_info(out.format).block_bytes;
    std::vector<uint8_t> bytes(row_bytes * out.height);
    // Reads the whole output texture back, including texels the run never touched.
    EXPECT_TRUE(texture->get_bytes(bytes.data(), row_bytes, {0, 0, out.width, out.height}, 0, bytes.size()));
    return {commands, std::move(bytes)};
}

// Runs of a row read and write exactly what texel-by-texel access does, in every format,
// and fail the same way where the run leaves a texture.
TEST(Commands, RowRunsReadAndWriteLikeSingleTexels) {
    Gpu g;
    // Fixed seed, so each case fills its input with the same bytes on every run.
    std::mt19937 random(11);
    auto filled = [&](gpu::PixelFormat format, uint64_t w, uint64_t h) {
        const gpu::FormatInfo info = gpu::format_info(format);
        // Compressed formats round up to whole blocks: a 37 by 21 texture in 8 by 8 ASTC needs 5
        // by 3 blocks.
        const uint64_t bx = (w + info.block_width - 1) / info.block_width;
        const uint64_t by = (h + info.block_height - 1) / info.block_height;
        std::vector<uint8_t> bytes(bx * by * info.block_bytes);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        const gpu::TexturePtr t = g.device->new_texture({.format = format, .width = w, .height = h});
        // Row pitch is one row of blocks.
        EXPECT_TRUE(t->replace_region({0, 0, w, h}, 0, bytes.data(), bx * info.block_bytes, bytes.size()));
        return t;
    };
    // writable set to false makes the output texture without shader writes, so any write to it
    // fails.
    struct Case {
        gpu::PixelFormat in, out;
        RowRun run;
        bool writable = true;
    };
    // Runs include the last texel exactly ({36, 20, 1}), one past the right edge ({30, 4, 12} ends
    // at 42 of 37) and one below the last row ({0, 21, 4} on a 21-row texture).
    const Case cases[] = {
        {gpu::PixelFormat::ASTC_8x8_LDR, gpu::PixelFormat::RGBA8Unorm, {3, 5, 32}},
        {gpu::PixelFormat::ASTC_4x4_HDR, gpu::PixelFormat::RGBA16Unorm, {5, 0, 32}},
        {gpu::PixelFormat::BC1_RGBA, gpu::PixelFormat::BGRA8Unorm, {30, 20, 7}},
        {gpu::PixelFormat::RGBA16Float, gpu::PixelFormat::RGBA16Float, {1, 2, 31}},
        {gpu::PixelFormat::RGBA8Unorm, gpu::PixelFormat::RGBA16Unorm, {36, 20, 1}},
        {gpu::PixelFormat::RGBA16Unorm, gpu::PixelFormat::RGBA16Unorm, {30, 4, 12}},  // past the right edge
        {gpu::PixelFormat::ASTC_6x6_LDR, gpu::PixelFormat::RGBA8Unorm, {0, 21, 4}},   // below the last row
        {gpu::PixelFormat::BGRA8Unorm, gpu::PixelFormat::RGBA8Unorm, {4, 9, 30}},
        {gpu::PixelFormat::RGBA16Unorm, gpu::PixelFormat::RGBA16Float, {0, 7, 32}},
        // Random half floats: negatives, infinities, NaNs and values above 1 into 16-bit unorm.
        {gpu::PixelFormat::RGBA16Float, gpu::PixelFormat::RGBA16Unorm, {3, 11, 31}},
        {gpu::PixelFormat::RGBA8Unorm, gpu::PixelFormat::RGBA8Unorm, {2, 2, 8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(gpu::format_name(c.in)) + " to " + std::string(gpu::format_name(c.out)) + " at " +
                     std::to_string(c.run.x) + ", " + std::to_string(c.run.y));
        // Every input is 37 by 21, matching the output size.
        const gpu::TexturePtr in = filled(c.in, 37, 21);
        std::vector<std::vector<uint8_t>> results;
        std::vector<std::string> errors;
        for (const char* kernel : {"copy_run", "copy_texels"}) {
            RunOutput r = run_into(g, kernel, in, {.format = c.out, .width = 37, .height = 21, .shader_write = c.writable},
                                   c.run);
            // Only the text after the first colon is compared, so the two kernels' messages are
            // matched on their remainder.
            errors.push_back(r.commands->error().substr(r.commands->error().find(':') + 1));
            results.push_back(std::move(r.bytes));
        }
        // The run and per-texel kernels must leave identical bytes and fail with the same text.
        EXPECT_EQ(results[0], results[1]);
        EXPECT_EQ(errors[0], errors[1]);
        // An error is expected exactly when the output is not writable or the run leaves the
        // texture; {30, 4, 12} fails because 30 + 12 exceeds 37.
        EXPECT_EQ(errors[0].empty(), c.writable && c.run.y < 21 && c.run.x + c.run.count <= 37) << errors[0];
        // Output is nonzero whenever the texture is writable and the row exists, so a run crossing
        // the right edge still writes its in-range texels before failing.
        EXPECT_EQ(results[0] != std::vector<uint8_t>(results[0].size()), c.writable && c.run.y < 21);
    }
}

// Sampling a run past the sampled texture's edges clamps exactly as single samples do.
TEST(Commands, SampledRunsClampLikeSingleSamples) {
    Gpu g;
    std::vector<uint16_t> pixels(13 * 7 * 4);
    // Scrambled values so neighbouring texels differ and a wrong clamp shows in the bytes.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
    const gpu::TexturePtr in = g.device->new_texture({.format = gpu::PixelFormat::RGBA16Unorm, .width = 13, .height = 7});
    // Row pitch is 13 texels of 8 bytes (four 16-bit channels).
    ASSERT_TRUE(in->replace_region({0, 0, 13, 7}, 0, pixels.data(), 13 * 8, pixels.size() * 2));
    // The output is 20 by 9, larger than the 13 by 7 input, so {8, 3, 12} samples past the right
    // edge and {0, 8, 20} samples a row below the input, all inside the output.
    for (const RowRun run : {RowRun{0, 0, 13}, RowRun{8, 3, 12}, RowRun{12, 6, 8}, RowRun{0, 8, 20}}) {
        SCOPED_TRACE(std::to_string(run.x) + ", " + std::to_string(run.y));
        std::vector<std::vector<uint8_t>> results;
        for (const char* kernel : {"sample_run", "sample_texels"}) {
            RunOutput r = run_into(g, kernel, in,
                                   {.format = gpu::PixelFormat::RGBA16Unorm, .width = 20, .height = 9, .shader_write = true},
                                   run);
            // Sampling out of range clamps rather than failing, so every run completes.
            EXPECT_EQ(r.commands->status(), gpu::CommandBufferStatus::Completed) << r.commands->error();
            results.push_back(std::move(r.bytes));
        }
        EXPECT_EQ(results[0], results[1]);
        // Guards against both kernels agreeing because neither wrote anything.
        EXPECT_NE(results[0], std::vector<uint8_t>(results[0].size()));
    }
}

// Encodes three passes in one command buffer: select fills list and count, arguments turns count
// into dispatch arguments, and consume dispatches indirectly from them; selected receives the
// final count.
std::vector<uint32_t> run_selection(Gpu& g, const std::vector<uint32_t>& input, uint32_t threshold, int pool_threads,
                                    uint32_t* selected) {
    const gpu::BufferPtr in = g.buffer(input);
    const gpu::BufferPtr list = g.device->new_buffer(input.size() * 4);
    // The counter must start at zero for the fetch-add slots; this relies on new buffers being
    // zeroed, as the failure test also expects.
    const gpu::BufferPtr count = g.device->new_buffer(4);
    // Three 4-byte threadgroup counts for x, y and z.
    const gpu::BufferPtr arguments = g.device->new_buffer(12);
    const gpu::BufferPtr out = g.device->new_buffer(input.size() * 4);
    const gpu::CommandBufferPtr commands = g.queue->command_buffer();
    gpu::ComputeEncoderPtr encoder = commands->compute_command_encoder();
    encoder->set_compute_pipeline_state(g.pipeline("select", threshold));
    encoder->set_buffer(in, 0, 0);
    encoder->set_buffer(list, 0, 1);
    encoder->set_buffer(count, 0, 2);
    // 500 threads in groups of 32 give 16 threadgroups, the last holding 20 threads.
    encoder->dispatch_threads({input.size(), 1, 1}, {32, 1, 1});
    encoder->end_encoding();
    // Each pass gets its own encoder, so it runs after the previous pass has written its buffers.
    encoder = commands->compute_command_encoder();
    encoder->set_compute_pipeline_state(g.pipeline("arguments"));
    encoder->set_buffer(count, 0, 0);
    encoder->set_buffer(arguments, 0, 1);
    encoder->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
    encoder->end_encoding();
    encoder = commands->compute_command_encoder();
    encoder->set_compute_pipeline_state(g.pipeline("consume"));
    encoder->set_buffer(list, 0, 0);
    encoder->set_buffer(out, 0, 1);
    // Threadgroup counts are read at offset 0 of arguments when the pass runs; 256 threads per
    // group is what each selected slot receives.
    encoder->dispatch_threadgroups(arguments, 0, {256, 1, 1});
    encoder->end_encoding();
    tbb::task_arena(pool_threads).execute([&] { commands->commit(); });
    commands->wait_until_completed();
    EXPECT_EQ(commands->status(), gpu::CommandBufferStatus::Completed) << commands->error();
    *selected = contents<uint32_t>(count)[0];
    return contents<uint32_t>(out);
}

TEST(Commands, IndirectDispatchSizedOnTheDevice) {
    Gpu g;
    std::vector<uint32_t> input(500);
    // i * 37 % 101 gives values from 0 to 100, so a threshold of 90 selects those from 91 to 100.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint32_t>(i * 37 % 101);
    std::vector<uint32_t> expected(input.size());
    uint32_t expected_count = 0;
    for (size_t i = 0; i < input.size(); ++i)
        if (input[i] > 90) expected[i] = 256, ++expected_count;
    for (int threads : {1, 4, 8}) {
        uint32_t selected = 0;
        EXPECT_EQ(run_selection(g, input, 90, threads, &selected), expected) << threads;
        EXPECT_EQ(selected, expected_count);
    }
    // Nothing selected: zero threadgroups run and the buffer still completes.
    uint32_t selected = 1;
    // selected starts at 1 so the check shows run_selection overwrote it; a threshold of 1000
    // selects nothing, making the indirect x count 0.
    EXPECT_EQ(run_selection(g, input, 1000, 8, &selected), std::vector<uint32_t>(input.size()));
    EXPECT_EQ(selected, 0u);
}

// A named case: encode records commands into an open encoder given the fixture and a 16-byte
// target buffer, and text must appear in the resulting error.
struct Failure {
    const char* name;
    std::function<void(Gpu&, gpu::ComputeCommandEncoder&, gpu::BufferPtr)> encode;
    const char* text;
};

TEST(Commands, FailuresEndTheBufferInErrorWithoutTouchingMemory) {
    const std::vector<Failure> cases = {
        {"write past a buffer",
         [](Gpu& g, gpu::ComputeCommandEncoder& e, gpu::BufferPtr target) {
             // Index 4 is one past the 16-byte buffer; all three threadgroups write the same
             // element.
             const uint32_t index = 4;  // the buffer holds 4 words
             e.set_compute_pipeline_state(g.pipeline("poke"));
             e.set_buffer(target, 0, 0);
             e.set_bytes(&index, 4, 1);
             e.dispatch_threadgroups({3, 1, 1}, {1, 1, 1});
         },
         "Out-of-range access to buffer 0 (element 4 of 4)"},
        {"write past an offset binding",
         [](Gpu& g, gpu::ComputeCommandEncoder& e, gpu::BufferPtr target) {
             const uint32_t index = 2;
             e.set_compute_pipeline_state(g.pipeline("poke"));
             // Binding at byte offset 8 leaves 2 words visible, so index 2 is the first out of
             // range.
             e.set_buffer(target, 8, 0);
             e.set_bytes(&index, 4, 1);
             e.dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
         },
         "element 2 of 2"},
        {"read outside a texture",
         [](Gpu& g, gpu::ComputeCommandEncoder& e, gpu::BufferPtr target) {
             // x of 4 is one past the last column of a 4-wide texture.
             const gpu::uint3 where{4, 0, 0};
             e.set_compute_pipeline_state(g.pipeline("read_texel"));
             e.set_texture(g.device->new_texture({.width = 4, .height = 4}), 0);
             e.set_buffer(target, 0, 1);
             e.set_bytes(&where, sizeof where, 0);
             e.dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
         },
         "Read outside texture 0 at (4, 0)"},
        {"missing binding",
         [](Gpu& g, gpu::ComputeCommandEncoder& e, gpu::BufferPtr) {
             // Parameters are set but buffer 0 never is.
             const uint32_t index = 0;
             e.set_compute_pipeline_state(g.pipeline("poke"));
             e.set_bytes(&index, 4, 1);
             e.dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
         },
         "No buffer bound at index 0"},
        {"threadgroup above the device limit",
         [](Gpu& g, gpu::ComputeCommandEncoder& e, gpu::BufferPtr) {
             e.set_compute_pipeline_state(g.pipeline("simd_scale"));
             // 1025 threads is one above the device limit of 1024.
             e.dispatch_threadgroups({1, 1, 1}, {1025, 1, 1});
         },
         "Threadgroup exceeds 1024 threads"},
        {"threadgroup above the kernel's limit",
         [](Gpu& g, gpu::ComputeCommandEncoder& e, gpu::BufferPtr) {
             e.set_compute_pipeline_state(g.pipeline("small_groups"));
             // 16 by 32 is 512 threads, within the device limit but above the 256 registered for
             // small_groups.
             e.dispatch_threadgroups({1, 1, 1}, {16, 32, 1});
         },
         "Threadgroup exceeds 256 threads"},
        {"no pipeline",
         [](Gpu&, gpu::ComputeCommandEncoder& e, gpu::BufferPtr) { e.dispatch_threadgroups({1, 1, 1}, {1, 1, 1}); },
         "Compute dispatch without a pipeline"},
        {"indirect arguments past the buffer",
         [](Gpu& g, gpu::ComputeCommandEncoder& e, gpu::BufferPtr target) {
             e.set_compute_pipeline_state(g.pipeline("simd_scale"));
             // Offset 8 in the 16-byte buffer leaves 8 bytes, fewer than the 12 needed for three
             // counts.
             e.dispatch_threadgroups(target, 8, {1, 1, 1});
         },
         "Indirect dispatch arguments outside their buffer"},
        {"pipeline of another device",
         [](Gpu&, gpu::ComputeCommandEncoder& e, gpu::BufferPtr) {
             // A second Gpu has its own device, so its pipeline does not match this encoder's
             // device.
             Gpu other;
             e.set_compute_pipeline_state(other.pipeline("simd_scale"));
             e.dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
         },
         "Compute pipeline belongs to another device"},
        {"oversized inline bytes",
         [](Gpu&, gpu::ComputeCommandEncoder& e, gpu::BufferPtr) {
             // One byte over the 4096-byte cap; here the failure comes from set_bytes, with no
             // dispatch.
             const std::vector<uint8_t> big(4097);
             e.set_bytes(big.data(), big.size(), 0);
         },
         "Inline bytes must be at most 4096 bytes"},
    };
    for (const Failure& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, so one case's error cannot carry into the next.
        Gpu g;
        const gpu::BufferPtr target = g.device->new_buffer(16);
        const gpu::BufferPtr later = g.device->new_buffer(4);
        const gpu::CommandBufferPtr commands = g.queue->command_buffer();
        gpu::ComputeEncoderPtr encoder = commands->compute_command_encoder();
        c.encode(g, *encoder, target);
        encoder->end_encoding();
        // Work after the failing dispatch must not run.
        const uint32_t zero = 0;
        // A second encoder writes word 0 of later; later staying zero shows work after the failure
        // did not run.
        encoder = commands->compute_command_encoder();
        encoder->set_compute_pipeline_state(g.pipeline("poke"));
        encoder->set_buffer(later, 0, 0);
        encoder->set_bytes(&zero, 4, 1);
        encoder->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
        encoder->end_encoding();
        commands->commit();
        commands->wait_until_completed();
        EXPECT_EQ(commands->status(), gpu::CommandBufferStatus::Error);
        EXPECT_NE(commands->error().find(c.text), std::string::npos) << commands->error();
        // The target stays all zeros, so nothing was written before or during the failing command.
        EXPECT_EQ(contents<uint32_t>(target), std::vector<uint32_t>(4));
        EXPECT_EQ(contents<uint32_t>(later)[0], 0u);
    }
}

TEST(Commands, FailingDeviceAndOpenEncoderEndInError) {
    // This device option puts every command buffer in Error, even valid work.
    Gpu failing({.fail_command_buffers = true});
    const gpu::BufferPtr target = failing.device->new_buffer(4);
    const uint32_t index = 0;
    gpu::CommandBufferPtr commands = failing.queue->command_buffer();
    gpu::ComputeEncoderPtr encoder = commands->compute_command_encoder();
    encoder->set_compute_pipeline_state(failing.pipeline("poke"));
    encoder->set_buffer(target, 0, 0);
    encoder->set_bytes(&index, 4, 1);
    encoder->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
    encoder->end_encoding();
    commands->commit();
    commands->wait_until_completed();
    EXPECT_EQ(commands->status(), gpu::CommandBufferStatus::Error);
    EXPECT_FALSE(commands->error().empty());
    // The poke never reaches memory on the failing device.
    EXPECT_EQ(contents<uint32_t>(target)[0], 0u);

    Gpu g;
    commands = g.queue->command_buffer();
    encoder = commands->compute_command_encoder();
    // Committing while the encoder is still open, with no end_encoding, ends the buffer in Error.
    commands->commit();
    EXPECT_EQ(commands->status(), gpu::CommandBufferStatus::Error);

    // An empty buffer completes.
    commands = g.queue->command_buffer();
    // A new buffer reports NotEnqueued until it is committed.
    EXPECT_EQ(commands->status(), gpu::CommandBufferStatus::NotEnqueued);
    commands->commit();
    EXPECT_EQ(commands->status(), gpu::CommandBufferStatus::Completed);
    EXPECT_TRUE(commands->error().empty());
}

TEST(Library, LookupFailuresCarryText) {
    Gpu g;
    // A name the library does not contain.
    auto missing = g.library->new_function("fqc_nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Function 'fqc_nothing' was not found in the library");

    // select needs function constant 0, and this lookup gives none.
    auto unconstrained = g.library->new_function("select");
    ASSERT_FALSE(unconstrained);
    EXPECT_EQ(unconstrained.error(), "Function 'select' needs a value for function constant 0");

    const gpu::DevicePtr device = gpu::make_device();
    auto unknown = device->new_library_with_source("#pragma program no_such_program\nkernel void f() {}\n");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Compilation failed: no program named 'no_such_program'");
    // Source with only whitespace names no program and fails.
    EXPECT_FALSE(device->new_library_with_source("   \n"));
    // Naming the same program twice also fails.
    EXPECT_FALSE(device->new_library_with_source("#pragma program test_grid\n#pragma program test_grid\n"));

    // A source that is exactly a program's name is that program.
    auto bare = device->new_library_with_source("test_select");
    ASSERT_TRUE(bare);
    const std::vector<std::string> names = (*bare)->function_names();
    // Names come back in name order, not in registration order.
    EXPECT_EQ(names, (std::vector<std::string>{"arguments", "consume", "select"}));
}

TEST(Library, CountersSeeEveryCompileAndPipelineBuild) {
    Gpu g;
    // Counters are global, so only the differences across this block are checked.
    const gpu::Counters before = gpu::counters();
    ASSERT_TRUE(g.device->new_library_with_source("test_grid"));
    // The failed compile counts too, giving 2 compiles.
    EXPECT_FALSE(g.device->new_library_with_source("missing_program"));
    g.pipeline("simd_scale");
    // Two pipeline builds; building the Gpu fixture came before the first snapshot.
    g.pipeline("select", 3);
    const gpu::Counters after = gpu::counters();
    EXPECT_EQ(after.library_compiles - before.library_compiles, 2u);
    EXPECT_EQ(after.pipeline_builds - before.pipeline_builds, 2u);

    const gpu::PipelinePtr refine = g.pipeline("consume");
    // consume keeps its registered cap of 256, and simd_scale gets the default 1024.
    EXPECT_EQ(refine->thread_execution_width(), 32u);
    EXPECT_EQ(refine->max_total_threads_per_threadgroup(), 256u);
    EXPECT_EQ(g.pipeline("simd_scale")->max_total_threads_per_threadgroup(), 1024u);
}

TEST(Simd, OperationsOverLaneArrays) {
    int v[gpu::simd_width];
    // 11 is coprime to 32, so i * 11 % 32 visits each of 0 to 31 once; minus 7 gives -7 to 24,
    // summing to 496 - 224 = 272.
    for (uint32_t i = 0; i < gpu::simd_width; ++i) v[i] = static_cast<int>((i * 11) % 32) - 7;
    EXPECT_EQ(gpu::simd_sum(v), 32 * 31 / 2 - 7 * 32);
    EXPECT_EQ(gpu::simd_min(v), -7);
    EXPECT_EQ(gpu::simd_max(v), 24);

    uint32_t source[gpu::simd_width];
    // Lane 0's source is 63, and out[0] equals v[31], so source lanes are taken modulo 32.
    for (uint32_t i = 0; i < gpu::simd_width; ++i) source[i] = 31 - i + (i == 0 ? 32 : 0);
    int out[gpu::simd_width];
    gpu::simd_shuffle(v, source, out);
    for (uint32_t i = 0; i < gpu::simd_width; ++i) EXPECT_EQ(out[i], v[31 - i]);
    // Shuffling in place gives the same result as shuffling into a separate array.
    gpu::simd_shuffle(v, source, v);  // in place reads the values before the shuffle
    for (uint32_t i = 0; i < gpu::simd_width; ++i) EXPECT_EQ(v[i], out[i]);
    // XOR with 1 swaps neighbouring lanes: lane 0 reads lane 1 and lane 7 reads lane 6.
    gpu::simd_shuffle_xor(out, 1u, v);
    EXPECT_EQ(v[0], out[1]);
    EXPECT_EQ(v[7], out[6]);
    // Lane 33 wraps to lane 1.
    EXPECT_EQ(gpu::simd_broadcast(out, 33), out[1]);

    int ones[gpu::simd_width];
    std::fill(ones, ones + gpu::simd_width, 1);
    // Exclusive prefix over ones gives each lane its own index, starting at 0 in lane 0.
    gpu::simd_prefix_exclusive_sum(ones, out);
    for (uint32_t i = 0; i < gpu::simd_width; ++i) EXPECT_EQ(out[i], static_cast<int>(i));

    uint32_t word = 5;
    // Each fetch returns the old value: min with 3 stores 3 and returns 5, max with 9 then returns
    // 3, and max with 1 returns 9 and leaves 9.
    EXPECT_EQ(gpu::atomic_fetch_min_relaxed(word, 3u), 5u);
    EXPECT_EQ(gpu::atomic_fetch_max_relaxed(word, 9u), 3u);
    EXPECT_EQ(gpu::atomic_fetch_max_relaxed(word, 1u), 9u);
    EXPECT_EQ(word, 9u);
}

TEST(TextureHandle, LendsSizeFormatAndBytes) {
    const gpu::DevicePtr device = gpu::make_device();
    gpu::TexturePtr texture = device->new_texture({.format = gpu::PixelFormat::RGBA8Unorm, .width = 3, .height = 2});
    const uint8_t px[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    // Row pitch is 3 texels of 4 bytes.
    ASSERT_TRUE(texture->replace_region({0, 0, 3, 2}, 0, px, 12));
    // Lends the texture to the C functions as an FqTexture handle.
    FqTexture* handle = gpu::lend(texture);
    EXPECT_EQ(fq_texture_width(handle), 3u);
    EXPECT_EQ(fq_texture_height(handle), 2u);
    EXPECT_EQ(fq_texture_format(handle), 70u);
    uint8_t out[24] = {};
    // 23 bytes of capacity is one short of the 2 rows of 12 needed, so the copy is refused; 24
    // succeeds.
    EXPECT_EQ(fq_texture_get_bytes(handle, out, 12, 23), 0);
    EXPECT_EQ(fq_texture_get_bytes(handle, out, 12, 24), 1);
    EXPECT_EQ(std::memcmp(out, px, 24), 0);
    // A null handle gives zero or failure.
    EXPECT_EQ(fq_texture_width(nullptr), 0u);
    EXPECT_EQ(fq_texture_get_bytes(nullptr, out, 12, 24), 0);

    // A borrower's reference keeps the texture after its owner lets go.
    const std::weak_ptr<gpu::Texture> watch = texture;
    // The borrower's own reference, taken before the owner's pointer is reset.
    fq_texture_retain(handle);
    texture.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(fq_texture_height(handle), 2u);
    // Releasing the last reference frees the texture.
    fq_texture_release(handle);
    EXPECT_TRUE(watch.expired());
}

TEST(TextureHandle, PixelsAsSampledIn8And16Bits) {
    const gpu::DevicePtr device = gpu::make_device();
    // A 16-bit texture read as 8 bits rounds; read as 16 bits it comes back unchanged.
    gpu::TexturePtr wide = device->new_texture({.format = gpu::PixelFormat::RGBA16Unorm, .width = 2, .height = 2});
    ASSERT_TRUE(wide);
    // Texels are chosen to probe rounding: 128 and 129 sit on either side of half an 8-bit step.
    const uint16_t texels[16] = {0, 65535, 32768, 257, 128, 129, 65407, 65408, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(wide->replace_region({0, 0, 2, 2}, 0, texels, 16));
    FqTexture* handle = gpu::lend(wide);

    // Rows 9 bytes apart leave a padding byte that must stay untouched.
    uint8_t narrow[17];
    // A marker byte fill, so the padding byte between rows can be checked.
    std::memset(narrow, 0xAB, sizeof narrow);
    // 2 by 2 at 8 bytes per row with a 9-byte stride needs 9 + 8 = 17 bytes; values round to
    // nearest, so 257 gives 1, 128 gives 0 (128/257 is under half), 129 gives 1 and 65407 gives
    // 255.
    ASSERT_EQ(fq_texture_get_pixels(handle, FQ_TEXTURE_FORMAT_RGBA8_UNORM, narrow, 9, sizeof narrow), 1);
    const uint8_t expected[17] = {0, 255, 128, 1, 0, 1, 255, 255, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(narrow, expected, sizeof narrow), 0);

    uint16_t back[16] = {};
    // A 16-bit request with a 16-byte stride returns the stored values unchanged.
    ASSERT_EQ(fq_texture_get_pixels(handle, FQ_TEXTURE_FORMAT_RGBA16_UNORM, back, 16, sizeof back), 1);
    EXPECT_EQ(std::memcmp(back, texels, sizeof back), 0);

    struct Refusal {
        const char* what;
        uint32_t format;
        size_t bytes_per_row;
        size_t capacity;
    };
    // Refusals: a compressed format as the output, a 7-byte stride shorter than a 2-texel row, 16
    // bytes where 17 are needed, and a stride whose total size overflows.
    for (const Refusal& r : {Refusal{"stored format, not a pixel format", FQ_TEXTURE_FORMAT_ASTC_8X8_LDR, 8, 64},
                             Refusal{"row shorter than the width", FQ_TEXTURE_FORMAT_RGBA8_UNORM, 7, 64},
                             Refusal{"one byte short", FQ_TEXTURE_FORMAT_RGBA8_UNORM, 9, 16},
                             Refusal{"row stride that overflows", FQ_TEXTURE_FORMAT_RGBA8_UNORM, SIZE_MAX, SIZE_MAX}}) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(fq_texture_get_pixels(handle, r.format, narrow, r.bytes_per_row, r.capacity), 0);
    }
    // A null handle or a null destination is refused.
    EXPECT_EQ(fq_texture_get_pixels(nullptr, FQ_TEXTURE_FORMAT_RGBA8_UNORM, narrow, 8, 64), 0);
    EXPECT_EQ(fq_texture_get_pixels(handle, FQ_TEXTURE_FORMAT_RGBA8_UNORM, nullptr, 8, 64), 0);
}

}  // namespace
