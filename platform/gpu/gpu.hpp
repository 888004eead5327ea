#pragma once

// A stand-in for the GPU compute service the codec was designed around. Objects have the
// same roles and failure modes (devices with feature families, shared buffers, 2D textures,
// libraries compiled "from source", compute pipelines, command buffers that complete or end
// in error), but kernels are C++ functions run on the CPU cores through the oneTBB pool.

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gpu/pixel_format.hpp"

namespace gpu {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

struct Size {
    uint64_t width = 1;
    uint64_t height = 1;
    uint64_t depth = 1;
};

struct Region {
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t width = 0;
    uint64_t height = 0;
};

class Device;
class Buffer;
class Texture;
class Library;
class Function;
class ComputePipelineState;
class CommandQueue;
class CommandBuffer;
class ComputeCommandEncoder;
class Invocation;
struct TextureStorage;

using DevicePtr = std::shared_ptr<Device>;
using BufferPtr = std::shared_ptr<Buffer>;
using TexturePtr = std::shared_ptr<Texture>;
using LibraryPtr = std::shared_ptr<Library>;
using FunctionPtr = std::shared_ptr<Function>;
using PipelinePtr = std::shared_ptr<ComputePipelineState>;
using CommandQueuePtr = std::shared_ptr<CommandQueue>;
using CommandBufferPtr = std::shared_ptr<CommandBuffer>;
using ComputeEncoderPtr = std::shared_ptr<ComputeCommandEncoder>;

constexpr uint32_t simd_width = 32;
constexpr uint32_t max_threadgroup_threads = 1024;

// ---------------------------------------------------------------- devices

struct DeviceOptions {
    std::string name = "CPU compute device";
    // Highest Apple GPU family supported; family 6 brings ASTC HDR.
    uint32_t highest_family = 9;
    // Every command buffer of the device ends in error instead of running: lets callers'
    // failure paths be tested.
    bool fail_command_buffers = false;
    // The device's kernels run on the same cores as the host's threads (true of every device
    // of this stand-in), so work moved to it is not taken off the CPU.
    bool shares_host_cores = true;
};

// The process's default device, chosen once from FQ_GPU: unset or "cpu" gives a device with
// every family, "family2" one without ASTC HDR, "fail" one whose command buffers end in error,
// "none" (or any unknown value) no device at all.
DevicePtr default_device();

// Makes the device default_device() answers from now on (nullptr: no device) and returns the
// previous one; for tests of code that asks for the default device itself.
DevicePtr set_default_device(DevicePtr device);

// The device FQ_GPU's value would select; default_device() applies it once.
DevicePtr device_for_setting(const char* value);

DevicePtr make_device(DeviceOptions options = {});

class Device : public std::enable_shared_from_this<Device> {
public:
    explicit Device(DeviceOptions options);

    const std::string& name() const { return options_.name; }
    uint64_t registry_id() const { return registry_id_; }
    bool supports_family(uint32_t family) const;
    Size max_threads_per_threadgroup() const { return {1024, 1024, 1024}; }
    uint64_t max_buffer_length() const;
    bool fails_command_buffers() const { return options_.fail_command_buffers; }
    bool shares_host_cores() const { return options_.shares_host_cores; }

    // nullptr for a zero or oversized length, or when memory runs out.
    BufferPtr new_buffer(uint64_t length);
    BufferPtr new_buffer(const void* bytes, uint64_t length);

    struct TextureDescriptor {
        PixelFormat format = PixelFormat::RGBA8Unorm;
        uint64_t width = 0;
        uint64_t height = 0;
        bool shader_read = true;
        bool shader_write = false;
    };
    // nullptr for a size outside 1..16384, a format unknown or unsupported by this device, or
    // write usage on a compressed format.
    TexturePtr new_texture(const TextureDescriptor& descriptor);

    struct CompileOptions {
        // Recorded only: kernels are always built without fast math.
        bool fast_math_enabled = true;
    };
    // Looks up the programs the source names (lines "#pragma program NAME", or a source that
    // is exactly a program's name) in the process-wide registry.
    Result<LibraryPtr> new_library_with_source(std::string_view source, const CompileOptions& options);
    Result<LibraryPtr> new_library_with_source(std::string_view source) {
        return new_library_with_source(source, CompileOptions{});
    }
    Result<PipelinePtr> new_compute_pipeline_state(const FunctionPtr& function);

    CommandQueuePtr new_command_queue();

    // Memory of released textures is kept for new textures of the same size and format, so
    // that playing a movie does not allocate and fault in every frame's texture anew. Counts
    // the textures that needed fresh memory.
    uint64_t texture_allocations() const { return texture_allocations_.load(std::memory_order_relaxed); }

private:
    friend class Texture;
    // A storage of exactly these sizes: a released one when there is one, else new and zeroed.
    // *recycled tells which; recycled memory still holds what the released texture left there.
    TextureStorage take_storage(uint64_t bytes, uint64_t unorm_texels, uint64_t float_texels, bool* recycled);
    void give_back_storage(TextureStorage storage);

    DeviceOptions options_;
    uint64_t registry_id_;
    std::atomic<uint64_t> texture_allocations_{0};
    std::mutex storage_mutex_;
    std::vector<TextureStorage> spare_storage_;
};

// Process-wide counts of library compiles and pipeline builds, so callers can prove that
// they cache what they build.
struct Counters {
    uint64_t library_compiles = 0;
    uint64_t pipeline_builds = 0;
};
Counters counters();

// ---------------------------------------------------------------- conversions

// Clamp to [0, 1], then round to nearest; NaN becomes 0. The rounded value is never
// negative, so truncation is the floor.
inline uint8_t float_to_unorm8(float value) {
    const float v = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
    return static_cast<uint8_t>(v * 255.0f + 0.5f);
}
inline uint16_t float_to_unorm16(float value) {
    const float v = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
    return static_cast<uint16_t>(v * 65535.0f + 0.5f);
}
// v / 255 for every 8-bit value, so 8-bit texels read without a division per channel.
inline constexpr std::array<float, 256> unorm8_values = [] {
    std::array<float, 256> values{};
    for (int v = 0; v < 256; ++v) values[v] = static_cast<float>(v) / 255.0f;
    return values;
}();

// IEEE binary16, rounding to nearest even; overflow gives infinity, NaN stays NaN.
inline uint16_t float_to_half(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const uint32_t sign = bits >> 16 & 0x8000u;
    const uint32_t exponent = bits >> 23 & 0xFF;
    uint32_t mantissa = bits & 0x7FFFFFu;
    if (exponent == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (mantissa ? 0x200u | mantissa >> 13 : 0));
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
    if (e <= 0) {
        // Subnormal half (or zero): shift in the implicit bit and round the dropped bits.
        if (e < -10) return static_cast<uint16_t>(sign);
        mantissa |= 0x800000u;
        const uint32_t shift = static_cast<uint32_t>(14 - e);
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1), halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = static_cast<uint32_t>(e) << 10 | mantissa >> 13;
    const uint32_t rest = mantissa & 0x1FFFu;
    // A carry out of the mantissa correctly bumps the exponent, up to infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
}

float half_to_float(uint16_t bits);

// ---------------------------------------------------------------- resources

class Buffer {
public:
    Buffer(DevicePtr device, uint64_t length);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void* contents() { return data_; }
    const void* contents() const { return data_; }
    uint64_t length() const { return length_; }
    const DevicePtr& device() const { return device_; }

private:
    DevicePtr device_;
    std::byte* data_ = nullptr;
    uint64_t length_ = 0;
};

// What a texture holds: its bytes as stored (blocks for compressed formats) and, for
// compressed formats, the decoded texels: 8-bit for LDR ASTC (which decodes to 8-bit values),
// floats for the others.
struct TextureStorage {
    std::vector<std::byte> bytes;
    std::vector<uint8_t> unorm_texels;
    std::vector<float> float_texels;
};

struct float4 {
    float x = 0, y = 0, z = 0, w = 0;
    float& operator[](size_t i) { return i == 0 ? x : i == 1 ? y : i == 2 ? z : w; }
    float operator[](size_t i) const { return i == 0 ? x : i == 1 ? y : i == 2 ? z : w; }
    friend bool operator==(const float4&, const float4&) = default;
};

enum class Filter { Nearest, Linear };
enum class Coordinates { Normalized, Pixel };

// Address mode is always clamp to edge, the only one the codec uses.
struct Sampler {
    Filter filter = Filter::Nearest;
    Coordinates coordinates = Coordinates::Normalized;
};

class Texture : public std::enable_shared_from_this<Texture> {
public:
    Texture(DevicePtr device, const Device::TextureDescriptor& descriptor);
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    PixelFormat pixel_format() const { return format_; }
    uint64_t width() const { return width_; }
    uint64_t height() const { return height_; }
    bool shader_write() const { return shader_write_; }
    const DevicePtr& device() const { return device_; }

    // Uncompressed formats: bytes_per_row covers region.width pixels. Compressed formats: the
    // region starts on a block corner and covers whole blocks or reaches the texture's edge;
    // bytes_per_row covers one row of blocks. A compressed upload is decoded once, here.
    // The form with source_length also refuses a source too short for the region.
    Status replace_region(const Region& region, uint32_t mip_level, const void* bytes, uint64_t bytes_per_row);
    Status replace_region(const Region& region, uint32_t mip_level, const void* bytes, uint64_t bytes_per_row,
                          uint64_t source_length);
    // Copies out the stored bytes (blocks for compressed formats) in the same layout.
    Status get_bytes(void* destination, uint64_t bytes_per_row, const Region& region, uint32_t mip_level,
                     uint64_t destination_length) const;

    // The whole texture as RGBA8Unorm or RGBA16Unorm pixels (compressed formats decoded),
    // rows bytes_per_row apart: exactly what converting each texel() with float_to_unorm8 or
    // float_to_unorm16 gives, without the detour through floats where the texels are 8-bit.
    Status read_pixels(PixelFormat format, void* destination, uint64_t bytes_per_row,
                       uint64_t destination_length) const;

    // Texel access for kernels and tests; coordinates must be inside the texture.
    float4 texel(uint64_t x, uint64_t y) const {
        settle();
        const uint64_t i = y * width_ + x;
        if (!storage_.float_texels.empty()) {
            const float* t = storage_.float_texels.data() + i * 4;
            return {t[0], t[1], t[2], t[3]};
        }
        if (!storage_.unorm_texels.empty()) {
            const uint8_t* t = storage_.unorm_texels.data() + i * 4;
            return {unorm8_values[t[0]], unorm8_values[t[1]], unorm8_values[t[2]], unorm8_values[t[3]]};
        }
        return stored_texel(i);
    }
    void store(uint64_t x, uint64_t y, const float4& value) {
        settle();
        const uint64_t i = y * width_ + x;
        auto* p = reinterpret_cast<uint8_t*>(storage_.bytes.data()) + i * info_.block_bytes;
        if (format_ == PixelFormat::RGBA16Unorm) {
            for (int c = 0; c < 4; ++c) put16(p + 2 * c, float_to_unorm16(value[c]));
        } else if (format_ == PixelFormat::RGBA8Unorm) {
            for (int c = 0; c < 4; ++c) p[c] = float_to_unorm8(value[c]);
        } else if (format_ == PixelFormat::BGRA8Unorm) {
            p[0] = float_to_unorm8(value.z);
            p[1] = float_to_unorm8(value.y);
            p[2] = float_to_unorm8(value.x);
            p[3] = float_to_unorm8(value.w);
        } else if (format_ == PixelFormat::RGBA16Float) {
            for (int c = 0; c < 4; ++c) put16(p + 2 * c, float_to_half(value[c]));
        }
    }
    // Runs of texels of one row for kernels that work a row at a time; the same values as
    // texel() and store() one by one. The run must lie inside the texture.
    void texels(uint64_t x, uint64_t y, uint64_t count, float4* out) const;
    void store_row(uint64_t x, uint64_t y, uint64_t count, const float4* values);
    // Memory recycled from a released texture is cleared on first use unless an upload of the
    // whole texture overwrites it first; kernels see settled textures (a dispatch settles what
    // it binds before its threadgroups start).
    void settle() const {
        if (stale_.load(std::memory_order_acquire)) [[unlikely]]
            clear_stale();
    }
    // Clamp to edge; texel centres lie at (i + 0.5) / size in normalised coordinates.
    float4 sample(const Sampler& sampler, float u, float v) const {
        const float px = sampler.coordinates == Coordinates::Normalized ? u * static_cast<float>(width_) : u;
        const float py = sampler.coordinates == Coordinates::Normalized ? v * static_cast<float>(height_) : v;
        if (sampler.filter == Filter::Nearest)
            return texel(clamp_index(fast_floor(px), width_), clamp_index(fast_floor(py), height_));
        return sample_linear(px, py);
    }

    // std::floor without the library call where the value fits an integer exactly; the same result.
    static float fast_floor(float v) {
        if (!(v < 8388608.0f && v > -8388608.0f)) return std::floor(v);  // also NaN and infinities
        const float t = static_cast<float>(static_cast<int32_t>(v));
        return t > v ? t - 1.0f : t < v ? t : v;  // v itself when whole, so -0 stays -0
    }
    static uint64_t clamp_index(float f, uint64_t size) {
        if (!(f > 0.0f)) return 0;  // also NaN
        if (f >= static_cast<float>(size - 1)) return size - 1;
        return static_cast<uint64_t>(f);
    }

private:
    Status check_region(const Region& region, uint32_t mip_level, uint64_t bytes_per_row, uint64_t* rows,
                        uint64_t* row_bytes) const;
    Status decode_region(const Region& region);
    // Copies the region's blocks from source into the store and decodes them.
    Status decode_astc(const Region& region, const std::byte* source, uint64_t bytes_per_row);
    // RGBA texels held as 8-bit values: the decoded LDR ASTC texels, else the stored bytes of the
    // 8-bit formats (*bgra when blue comes first); null for every other store.
    const uint8_t* eight_bit_texels(bool* bgra) const;
    float4 stored_texel(uint64_t index) const;
    float4 sample_linear(float px, float py) const;
    void clear_stale() const;
    void clear_texels();
    static void put16(uint8_t* p, uint16_t v) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    }

    DevicePtr device_;
    PixelFormat format_;
    FormatInfo info_;
    uint64_t width_;
    uint64_t height_;
    bool shader_write_;
    // Decoded RGBA of compressed formats is filled on upload.
    TextureStorage storage_;
    mutable std::atomic<bool> stale_{false};
    mutable std::mutex clear_mutex_;

    friend struct TextureHolds;
    std::mutex holds_mutex_;
    std::vector<std::shared_ptr<Texture>> holds_;
};

// ---------------------------------------------------------------- programs

using KernelFn = std::function<void(Invocation&)>;

struct KernelDef {
    KernelDef(std::string kernel_name, KernelFn body, uint32_t max_threads = max_threadgroup_threads,
              std::vector<uint32_t> constants = {})
        : name(std::move(kernel_name)), fn(std::move(body)), max_threads_per_threadgroup(max_threads),
          required_constants(std::move(constants)) {}

    std::string name;
    KernelFn fn;
    // Largest threadgroup the kernel accepts (the pipeline's maxTotalThreadsPerThreadgroup).
    uint32_t max_threads_per_threadgroup = max_threadgroup_threads;
    // Function-constant indices the kernel cannot be specialised without.
    std::vector<uint32_t> required_constants;
};

// Adds or replaces a program in the process-wide registry. Kernel sources are compiled into
// the binary; a library built "from source" resolves to these.
void register_program(std::string name, std::vector<KernelDef> kernels);

class FunctionConstantValues {
public:
    void set_uint(uint32_t index, uint32_t value) { values_[index] = value; }
    std::optional<uint32_t> uint_at(uint32_t index) const;
    const std::map<uint32_t, uint32_t>& values() const { return values_; }

private:
    std::map<uint32_t, uint32_t> values_;
};

class Library {
public:
    Library(DevicePtr device, std::map<std::string, KernelDef, std::less<>> kernels);
    std::vector<std::string> function_names() const;
    Result<FunctionPtr> new_function(std::string_view name) const;
    Result<FunctionPtr> new_function(std::string_view name, const FunctionConstantValues& constants) const;
    const DevicePtr& device() const { return device_; }

private:
    DevicePtr device_;
    std::map<std::string, KernelDef, std::less<>> kernels_;
};

class Function {
public:
    Function(DevicePtr device, KernelDef kernel, FunctionConstantValues constants)
        : device_(std::move(device)), kernel_(std::move(kernel)), constants_(std::move(constants)) {}
    const std::string& name() const { return kernel_.name; }
    const KernelDef& kernel() const { return kernel_; }
    const FunctionConstantValues& constants() const { return constants_; }
    const DevicePtr& device() const { return device_; }

private:
    DevicePtr device_;
    KernelDef kernel_;
    FunctionConstantValues constants_;
};

class ComputePipelineState {
public:
    explicit ComputePipelineState(FunctionPtr function) : function_(std::move(function)) {}
    uint32_t thread_execution_width() const { return simd_width; }
    uint32_t max_total_threads_per_threadgroup() const;
    const Function& function() const { return *function_; }
    const DevicePtr& device() const { return function_->device(); }

private:
    FunctionPtr function_;
};

// ---------------------------------------------------------------- commands

class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
public:
    explicit CommandQueue(DevicePtr device) : device_(std::move(device)) {}
    CommandBufferPtr command_buffer();
    const DevicePtr& device() const { return device_; }

private:
    DevicePtr device_;
};

enum class CommandBufferStatus { NotEnqueued, Committed, Completed, Error };

struct Binding {
    BufferPtr buffer;
    uint64_t offset = 0;
    std::shared_ptr<const std::vector<std::byte>> bytes;  // inline bytes
};

struct Dispatch {
    PipelinePtr pipeline;
    std::map<uint32_t, Binding> buffers;
    std::map<uint32_t, TexturePtr> textures;
    Size threadgroup_size;
    // Direct dispatches: a grid of threads (edge groups trimmed) or a count of threadgroups.
    Size grid;
    bool grid_in_threads = false;
    // Indirect dispatches: three uint32 threadgroup counts read when the dispatch runs.
    BufferPtr indirect_buffer;
    uint64_t indirect_offset = 0;
};

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
public:
    explicit CommandBuffer(DevicePtr device) : device_(std::move(device)) {}

    ComputeEncoderPtr compute_command_encoder();
    // Runs every recorded dispatch in order, each finished before the next starts; the
    // first failure ends the buffer in error and skips what follows.
    void commit();
    void wait_until_completed();
    CommandBufferStatus status() const { return status_; }
    // The failure text when the status is Error, else empty.
    const std::string& error() const { return error_; }

private:
    friend class ComputeCommandEncoder;
    Status run(const Dispatch& dispatch);

    DevicePtr device_;
    std::vector<Dispatch> dispatches_;
    std::string encoding_error_;
    bool encoder_open_ = false;
    CommandBufferStatus status_ = CommandBufferStatus::NotEnqueued;
    std::string error_;
};

class ComputeCommandEncoder {
public:
    explicit ComputeCommandEncoder(std::shared_ptr<CommandBuffer> owner) : owner_(std::move(owner)) {}

    void set_compute_pipeline_state(PipelinePtr pipeline);
    void set_buffer(BufferPtr buffer, uint64_t offset, uint32_t index);
    void set_bytes(const void* bytes, uint64_t length, uint32_t index);
    void set_texture(TexturePtr texture, uint32_t index);
    void dispatch_threads(Size threads_per_grid, Size threads_per_threadgroup);
    void dispatch_threadgroups(Size threadgroups_per_grid, Size threads_per_threadgroup);
    void dispatch_threadgroups(BufferPtr indirect_buffer, uint64_t indirect_offset, Size threads_per_threadgroup);
    void end_encoding();

private:
    void record(Dispatch dispatch);
    void encoding_error(std::string text);

    std::shared_ptr<CommandBuffer> owner_;
    Dispatch state_;
    bool ended_ = false;
};

// ---------------------------------------------------------------- autorelease pools

// Objects here are reference counted and freed when their last owner lets go; a pool scope
// is kept so calling code reads like its original and marks where transient objects end.
class AutoreleasePool {
public:
    AutoreleasePool() = default;
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

template <class F>
decltype(auto) autoreleasepool(F&& body) {
    [[maybe_unused]] AutoreleasePool pool;
    return std::forward<F>(body)();
}

}  // namespace gpu
