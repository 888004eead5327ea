#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/gpu/gpu.hpp"

namespace gpu {
namespace {

std::atomic<uint64_t> next_registry_id{0x100000001ull};

struct DefaultDevice {
    std::once_flag once;
    std::mutex mutex;
    DevicePtr device;
};

DefaultDevice& default_state() {
    static DefaultDevice state;
    return state;
}

void choose_from_environment(DefaultDevice& state) {
    std::call_once(state.once, [&] {
        DevicePtr chosen = device_for_setting(std::getenv("FQ_GPU"));
        std::lock_guard lock(state.mutex);
        state.device = std::move(chosen);
    });
}

}  // namespace

DevicePtr device_for_setting(const char* value) {
    const std::string_view setting = value ? value : "cpu";
    if (setting == "cpu" || setting.empty()) return make_device();
    if (setting == "family2") return make_device({.name = "CPU compute device (family 2)", .highest_family = 2});
    if (setting == "fail")
        return make_device({.name = "CPU compute device (failing)", .fail_command_buffers = true});
    return nullptr;
}

DevicePtr default_device() {
    DefaultDevice& state = default_state();
    choose_from_environment(state);
    std::lock_guard lock(state.mutex);
    return state.device;
}

DevicePtr set_default_device(DevicePtr device) {
    DefaultDevice& state = default_state();
    choose_from_environment(state);
    std::lock_guard lock(state.mutex);
    std::swap(state.device, device);
    return device;
}

DevicePtr make_device(DeviceOptions options) { return std::make_shared<Device>(std::move(options)); }

Device::Device(DeviceOptions options)
    : options_(std::move(options)), registry_id_(next_registry_id.fetch_add(1, std::memory_order_relaxed)) {}

bool Device::supports_family(uint32_t family) const { return family >= 1 && family <= options_.highest_family; }

uint64_t Device::max_buffer_length() const { return uint64_t{1} << 33; }

BufferPtr Device::new_buffer(uint64_t length) {
    if (length == 0 || length > max_buffer_length()) return nullptr;
    try {
        return std::make_shared<Buffer>(shared_from_this(), length);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

BufferPtr Device::new_buffer(const void* bytes, uint64_t length) {
    BufferPtr buffer = new_buffer(length);
    if (buffer && bytes) std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

TexturePtr Device::new_texture(const TextureDescriptor& descriptor) {
    const FormatInfo info = format_info(descriptor.format);
    if (info.block_bytes == 0) return nullptr;
    if (descriptor.width == 0 || descriptor.height == 0 || descriptor.width > 16384 || descriptor.height > 16384)
        return nullptr;
    if (info.astc && !supports_family(info.hdr ? 6 : 2)) return nullptr;
    // Compressed textures are sampled, never written by kernels.
    if (info.compressed && descriptor.shader_write) return nullptr;
    try {
        return std::make_shared<Texture>(shared_from_this(), descriptor);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {
// Released texture memory kept per device: enough for a few frames in flight at any size.
constexpr size_t max_spare_storages = 8;
constexpr uint64_t max_spare_bytes = uint64_t{1} << 29;

uint64_t storage_bytes(const TextureStorage& s) {
    return s.bytes.size() + s.unorm_texels.size() + s.float_texels.size() * sizeof(float);
}
}  // namespace

TextureStorage Device::take_storage(uint64_t bytes, uint64_t unorm_texels, uint64_t float_texels,
                                    bool* recycled) {
    TextureStorage storage;
    bool found = false;
    {
        std::lock_guard lock(storage_mutex_);
        for (auto it = spare_storage_.rbegin(); it != spare_storage_.rend(); ++it)
            if (it->bytes.size() == bytes && it->unorm_texels.size() == unorm_texels &&
                it->float_texels.size() == float_texels) {
                storage = std::move(*it);
                spare_storage_.erase(std::next(it).base());
                found = true;
                break;
            }
    }
    // A new texture reads as zero, whatever it held before: the texture clears recycled memory
    // unless its first upload overwrites all of it.
    *recycled = found;
    if (found) return storage;
    texture_allocations_.fetch_add(1, std::memory_order_relaxed);
    storage.bytes.resize(bytes);
    storage.unorm_texels.resize(unorm_texels);
    storage.float_texels.resize(float_texels);
    return storage;
}

void Device::give_back_storage(TextureStorage storage) {
    const uint64_t size = storage_bytes(storage);
    if (size == 0 || size > max_spare_bytes) return;
    std::lock_guard lock(storage_mutex_);
    spare_storage_.push_back(std::move(storage));
    uint64_t kept = 0;
    for (const TextureStorage& s : spare_storage_) kept += storage_bytes(s);
    // The oldest go first; freeing them under the lock is rare and keeps the count exact.
    while (spare_storage_.size() > max_spare_storages || kept > max_spare_bytes) {
        kept -= storage_bytes(spare_storage_.front());
        spare_storage_.erase(spare_storage_.begin());
    }
}

CommandQueuePtr Device::new_command_queue() { return std::make_shared<CommandQueue>(shared_from_this()); }

Buffer::Buffer(DevicePtr device, uint64_t length) : device_(std::move(device)), length_(length) {
    data_ = static_cast<std::byte*>(::operator new(length, std::align_val_t{64}));
    std::memset(data_, 0, length);
}

Buffer::~Buffer() { ::operator delete(data_, std::align_val_t{64}); }

FormatInfo format_info(PixelFormat format) {
    switch (format) {
        case PixelFormat::RGBA8Unorm: return {1, 1, 4, false, false, false};
        case PixelFormat::RGBA16Unorm: return {1, 1, 8, false, false, false};
        case PixelFormat::BGRA8Unorm: return {1, 1, 4, false, false, false};
        case PixelFormat::RGBA16Float: return {1, 1, 8, false, false, false};
        case PixelFormat::BC1_RGBA: return {4, 4, 8, true, false, false};
        case PixelFormat::BC3_RGBA: return {4, 4, 16, true, false, false};
        case PixelFormat::BC4_RUnorm: return {4, 4, 8, true, false, false};
        case PixelFormat::BC5_RGUnorm: return {4, 4, 16, true, false, false};
        case PixelFormat::BC7_RGBAUnorm: return {4, 4, 16, true, false, false};
        case PixelFormat::ASTC_6x6_LDR: return {6, 6, 16, true, true, false};
        case PixelFormat::ASTC_8x8_LDR: return {8, 8, 16, true, true, false};
        case PixelFormat::ASTC_4x4_HDR: return {4, 4, 16, true, true, true};
        case PixelFormat::Invalid: break;
    }
    return {};
}

std::string_view format_name(PixelFormat format) {
    switch (format) {
        case PixelFormat::RGBA8Unorm: return "RGBA8Unorm";
        case PixelFormat::RGBA16Unorm: return "RGBA16Unorm";
        case PixelFormat::BGRA8Unorm: return "BGRA8Unorm";
        case PixelFormat::RGBA16Float: return "RGBA16Float";
        case PixelFormat::BC1_RGBA: return "BC1_RGBA";
        case PixelFormat::BC3_RGBA: return "BC3_RGBA";
        case PixelFormat::BC4_RUnorm: return "BC4_RUnorm";
        case PixelFormat::BC5_RGUnorm: return "BC5_RGUnorm";
        case PixelFormat::BC7_RGBAUnorm: return "BC7_RGBAUnorm";
        case PixelFormat::ASTC_6x6_LDR: return "ASTC_6x6_LDR";
        case PixelFormat::ASTC_8x8_LDR: return "ASTC_8x8_LDR";
        case PixelFormat::ASTC_4x4_HDR: return "ASTC_4x4_HDR";
        case PixelFormat::Invalid: break;
    }
    return "Invalid";
}

}  // namespace gpu
