#include <astcenc.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/gpu/bc.hpp"
#include "platform/gpu/gpu.hpp"

namespace gpu {
namespace {

struct ContextDeleter {
    void operator()(astcenc_context* context) const { astcenc_context_free(context); }
};
using ContextHandle = std::unique_ptr<astcenc_context, ContextDeleter>;

// Decompress-only contexts, one per thread and footprint, created on first use.
astcenc_context* decode_context(uint32_t footprint, bool hdr) {
    thread_local ContextHandle contexts[3];
    const int slot = hdr ? 2 : footprint == 6 ? 1 : 0;
    if (!contexts[slot]) {
        astcenc_config config{};
        const astcenc_profile profile = hdr ? ASTCENC_PRF_HDR : ASTCENC_PRF_LDR;
        if (astcenc_config_init(profile, footprint, footprint, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY,
                                &config) != ASTCENC_SUCCESS)
            return nullptr;
        astcenc_context* context = nullptr;
        if (astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) {
            if (context) astcenc_context_free(context);
            return nullptr;
        }
        contexts[slot].reset(context);
    }
    return contexts[slot].get();
}

}  // namespace

Texture::Texture(DevicePtr device, const Device::TextureDescriptor& descriptor)
    : device_(std::move(device)),
      format_(descriptor.format),
      info_(format_info(descriptor.format)),
      width_(descriptor.width),
      height_(descriptor.height),
      shader_write_(descriptor.shader_write) {
    const uint64_t blocks_x = (width_ + info_.block_width - 1) / info_.block_width;
    const uint64_t blocks_y = (height_ + info_.block_height - 1) / info_.block_height;
    const bool unorm = info_.astc && !info_.hdr;
    const uint64_t texels = info_.compressed ? width_ * height_ * 4 : 0;
    bool recycled = false;
    storage_ = device_->take_storage(blocks_x * blocks_y * info_.block_bytes, unorm ? texels : 0, unorm ? 0 : texels,
                                     &recycled);
    stale_.store(recycled, std::memory_order_relaxed);
}

namespace {
// Large clears run over the pool: a stale frame-sized store is tens of megabytes.
void clear_bytes(void* data, size_t size) {
    constexpr size_t chunk = size_t{1} << 20;
    if (size == 0) return;
    if (size <= 2 * chunk) {
        std::memset(data, 0, size);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, (size + chunk - 1) / chunk),
                      [&](const tbb::blocked_range<size_t>& chunks) {
                          const size_t begin = chunks.begin() * chunk;
                          const size_t end = std::min(size, chunks.end() * chunk);
                          std::memset(static_cast<std::byte*>(data) + begin, 0, end - begin);
                      });
}

// Rows of a large region are copied over the pool; a frame is megabytes.
void copy_rows(std::byte* to, uint64_t to_stride, const std::byte* from, uint64_t from_stride, uint64_t rows,
               uint64_t row_bytes) {
    auto copy = [&](uint64_t first, uint64_t end) {
        for (uint64_t row = first; row < end; ++row)
            std::memcpy(to + row * to_stride, from + row * from_stride, row_bytes);
    };
    constexpr uint64_t serial_bytes = uint64_t{1} << 20;
    if (rows * row_bytes <= serial_bytes) return copy(0, rows);
    const uint64_t grain = std::max<uint64_t>(1, serial_bytes / 4 / row_bytes);
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, rows, grain),
                      [&](const tbb::blocked_range<uint64_t>& range) { copy(range.begin(), range.end()); });
}

}  // namespace

void Texture::clear_texels() {
    clear_bytes(storage_.unorm_texels.data(), storage_.unorm_texels.size());
    clear_bytes(storage_.float_texels.data(), storage_.float_texels.size() * sizeof(float));
}

void Texture::clear_stale() const {
    std::lock_guard lock(clear_mutex_);
    if (!stale_.load(std::memory_order_relaxed)) return;
    // Logically const: the texture has read as zero all along.
    auto& self = const_cast<Texture&>(*this);
    clear_bytes(self.storage_.bytes.data(), self.storage_.bytes.size());
    self.clear_texels();
    stale_.store(false, std::memory_order_release);
}

Texture::~Texture() { device_->give_back_storage(std::move(storage_)); }

Status Texture::check_region(const Region& region, uint32_t mip_level, uint64_t bytes_per_row, uint64_t* rows,
                             uint64_t* row_bytes) const {
    if (mip_level != 0) return std::unexpected("Texture has one mip level");
    if (region.width == 0 || region.height == 0 || region.x >= width_ || region.y >= height_ ||
        region.width > width_ - region.x || region.height > height_ - region.y)
        return std::unexpected("Texture region outside the texture");
    const uint64_t bw = info_.block_width, bh = info_.block_height;
    if (region.x % bw != 0 || region.y % bh != 0) return std::unexpected("Texture region not aligned to blocks");
    if ((region.width % bw != 0 && region.x + region.width != width_) ||
        (region.height % bh != 0 && region.y + region.height != height_))
        return std::unexpected("Texture region does not cover whole blocks");
    *rows = (region.height + bh - 1) / bh;
    *row_bytes = (region.width + bw - 1) / bw * info_.block_bytes;
    if (bytes_per_row < *row_bytes) return std::unexpected("Bytes per row too small for the region");
    return {};
}

Status Texture::replace_region(const Region& region, uint32_t mip_level, const void* bytes, uint64_t bytes_per_row) {
    return replace_region(region, mip_level, bytes, bytes_per_row, UINT64_MAX);
}

Status Texture::replace_region(const Region& region, uint32_t mip_level, const void* bytes, uint64_t bytes_per_row,
                               uint64_t source_length) {
    uint64_t rows = 0, row_bytes = 0;
    if (auto ok = check_region(region, mip_level, bytes_per_row, &rows, &row_bytes); !ok) return ok;
    if (!bytes) return std::unexpected("No source bytes for the texture region");
    // rows >= 1 and row_bytes <= bytes_per_row, so this cannot wrap for any region that fits.
    if (source_length != UINT64_MAX && (rows - 1) > (source_length - row_bytes) / bytes_per_row)
        return std::unexpected("Source too short for the texture region");
    if (source_length != UINT64_MAX && source_length < row_bytes)
        return std::unexpected("Source too short for the texture region");
    // An upload of the whole texture writes every stored byte and decoded texel, so recycled
    // memory needs no clearing first; anything less keeps the rest reading as zero.
    const bool whole = region.x == 0 && region.y == 0 && region.width == width_ && region.height == height_;
    if (!whole) settle();
    const auto* source = static_cast<const std::byte*>(bytes);
    Status decoded;
    if (info_.astc) {
        // Each band of the parallel decode copies its own rows of blocks first.
        decoded = decode_astc(region, source, bytes_per_row);
    } else {
        const uint64_t stride = (width_ + info_.block_width - 1) / info_.block_width * info_.block_bytes;
        const uint64_t first =
            region.y / info_.block_height * stride + region.x / info_.block_width * info_.block_bytes;
        copy_rows(storage_.bytes.data() + first, stride, source, bytes_per_row, rows, row_bytes);
        if (info_.compressed) decoded = decode_region(region);
    }
    if (whole && stale_.load(std::memory_order_relaxed)) {
        // A failed decode may have left texels of the last owner; they read as zero instead.
        if (!decoded) clear_texels();
        stale_.store(false, std::memory_order_release);
    }
    return decoded;
}

// ASTC blocks decode independently, so bands of block rows decode in parallel, each with its
// thread's own context, to exactly the texels one whole-image call gives.
Status Texture::decode_astc(const Region& region, const std::byte* source, uint64_t bytes_per_row) {
    const uint64_t bw = info_.block_width, bh = info_.block_height;
    const uint64_t blocks_x = (region.width + bw - 1) / bw, blocks_y = (region.height + bh - 1) / bh;
    const uint64_t stride = (width_ + bw - 1) / bw * info_.block_bytes;
    const bool hdr = info_.hdr;
    const size_t texel_size = hdr ? sizeof(float) : 1;
    // Whole rows of the texture: blocks and texels of a band are contiguous where they lie.
    const bool whole_rows = region.x == 0 && region.width == width_;
    std::byte* const texels = hdr ? reinterpret_cast<std::byte*>(storage_.float_texels.data())
                                  : reinterpret_cast<std::byte*>(storage_.unorm_texels.data());
    std::byte* const stored_bytes = storage_.bytes.data() + region.y / bh * stride + region.x / bw * info_.block_bytes;
    const uint8_t* const stored = reinterpret_cast<const uint8_t*>(storage_.bytes.data());

    std::atomic<int> unavailable{0};
    std::atomic<int> failure{ASTCENC_SUCCESS};
    auto band = [&](uint64_t first, uint64_t end) {
        for (uint64_t by = first; by < end; ++by)
            std::memcpy(stored_bytes + by * stride, source + by * bytes_per_row, blocks_x * info_.block_bytes);
        astcenc_context* context = decode_context(info_.block_width, hdr);
        if (!context) {
            unavailable.store(1, std::memory_order_relaxed);
            return;
        }
        thread_local std::vector<uint8_t> block_copy;
        thread_local std::vector<std::byte> texel_copy;
        const uint64_t top = first * bh;
        const uint64_t rows = std::min(end * bh, region.height) - top;
        const uint8_t* blocks = stored + (region.y / bh + first) * stride + region.x / bw * info_.block_bytes;
        const uint64_t band_bytes = (end - first) * blocks_x * 16;
        if (!whole_rows) {
            block_copy.resize(band_bytes);
            for (uint64_t by = 0; by < end - first; ++by)
                std::memcpy(block_copy.data() + by * blocks_x * 16, blocks + by * stride, blocks_x * 16);
            blocks = block_copy.data();
        }
        const uint64_t row_texel_bytes = region.width * 4 * texel_size;
        std::byte* out = texels + ((region.y + top) * width_ + region.x) * 4 * texel_size;
        if (!whole_rows) {
            texel_copy.resize(rows * row_texel_bytes);
            out = texel_copy.data();
        }
        void* slices[] = {out};
        astcenc_image image{static_cast<unsigned>(region.width), static_cast<unsigned>(rows), 1,
                            hdr ? ASTCENC_TYPE_F32 : ASTCENC_TYPE_U8, slices};
        const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
        const astcenc_error result = astcenc_decompress_image(context, blocks, band_bytes, &image, &swizzle, 0);
        astcenc_decompress_reset(context);
        if (result != ASTCENC_SUCCESS) {
            int expected = ASTCENC_SUCCESS;
            failure.compare_exchange_strong(expected, result, std::memory_order_relaxed);
            return;
        }
        if (!whole_rows)
            for (uint64_t y = 0; y < rows; ++y)
                std::memcpy(texels + ((region.y + top + y) * width_ + region.x) * 4 * texel_size,
                            texel_copy.data() + y * row_texel_bytes, row_texel_bytes);
    };
    // Bands of a few thousand texels at least, so small uploads do not fan out for nothing.
    const uint64_t band_rows = std::max<uint64_t>(1, 4096 / (region.width * bh));
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks_y, band_rows),
                      [&](const tbb::blocked_range<uint64_t>& range) { band(range.begin(), range.end()); });
    if (unavailable.load()) return std::unexpected("ASTC decoder unavailable");
    if (const int result = failure.load(); result != ASTCENC_SUCCESS)
        return std::unexpected(std::string("ASTC decode failed: ") +
                               astcenc_get_error_string(static_cast<astcenc_error>(result)));
    return {};
}

Status Texture::decode_region(const Region& region) {
    const uint64_t bw = info_.block_width, bh = info_.block_height;
    const uint64_t blocks_x = (region.width + bw - 1) / bw, blocks_y = (region.height + bh - 1) / bh;
    const uint64_t stride = (width_ + bw - 1) / bw * info_.block_bytes;
    const uint8_t* stored = reinterpret_cast<const uint8_t*>(storage_.bytes.data());
    auto block_at = [&](uint64_t bx, uint64_t by) {
        return stored + (region.y / bh + by) * stride + (region.x / bw + bx) * info_.block_bytes;
    };

    void (*decode)(const uint8_t*, float4*) = nullptr;
    switch (format_) {
        case PixelFormat::BC1_RGBA: decode = bc::decode_bc1; break;
        case PixelFormat::BC3_RGBA: decode = bc::decode_bc3; break;
        case PixelFormat::BC4_RUnorm: decode = bc::decode_bc4; break;
        case PixelFormat::BC5_RGUnorm: decode = bc::decode_bc5; break;
        case PixelFormat::BC7_RGBAUnorm: decode = bc::decode_bc7; break;
        default: return std::unexpected("No decoder for this texture format");
    }
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks_y), [&](const tbb::blocked_range<uint64_t>& rows) {
        float4 texels[16];
        for (uint64_t by = rows.begin(); by != rows.end(); ++by)
            for (uint64_t bx = 0; bx < blocks_x; ++bx) {
                decode(block_at(bx, by), texels);
                for (uint64_t ty = 0; ty < 4; ++ty)
                    for (uint64_t tx = 0; tx < 4; ++tx) {
                        const uint64_t x = region.x + bx * 4 + tx, y = region.y + by * 4 + ty;
                        if (x >= width_ || y >= height_) continue;
                        const float4& t = texels[ty * 4 + tx];
                        float* out = storage_.float_texels.data() + (y * width_ + x) * 4;
                        out[0] = t.x;
                        out[1] = t.y;
                        out[2] = t.z;
                        out[3] = t.w;
                    }
            }
    });
    return {};
}

Status Texture::get_bytes(void* destination, uint64_t bytes_per_row, const Region& region, uint32_t mip_level,
                          uint64_t destination_length) const {
    uint64_t rows = 0, row_bytes = 0;
    if (auto ok = check_region(region, mip_level, bytes_per_row, &rows, &row_bytes); !ok) return ok;
    if (!destination) return std::unexpected("No destination for the texture bytes");
    if (destination_length < row_bytes || (rows - 1) > (destination_length - row_bytes) / bytes_per_row)
        return std::unexpected("Destination too short for the texture region");
    settle();
    const uint64_t stride = (width_ + info_.block_width - 1) / info_.block_width * info_.block_bytes;
    const uint64_t first = region.y / info_.block_height * stride + region.x / info_.block_width * info_.block_bytes;
    copy_rows(static_cast<std::byte*>(destination), bytes_per_row, storage_.bytes.data() + first, stride, rows,
              row_bytes);
    return {};
}

Status Texture::read_pixels(PixelFormat format, void* destination, uint64_t bytes_per_row,
                            uint64_t destination_length) const {
    const bool wide = format == PixelFormat::RGBA16Unorm;
    if (!wide && format != PixelFormat::RGBA8Unorm) return std::unexpected("Pixels read as RGBA8Unorm or RGBA16Unorm only");
    if (!destination) return std::unexpected("No destination for the texture bytes");
    const uint64_t row_bytes = width_ * (wide ? 8 : 4);
    if (bytes_per_row < row_bytes || destination_length < row_bytes ||
        (height_ - 1) > (destination_length - row_bytes) / bytes_per_row)
        return std::unexpected("Destination too short for the texture region");
    settle();

    // Texels held as 8-bit values v read as v / 255, which converts back to v exactly and to
    // 16 bits through a table of the same conversion.
    bool bgra = false;
    const uint8_t* const eight = eight_bit_texels(&bgra);
    static const auto widened = [] {
        std::array<uint16_t, 256> table{};
        for (int v = 0; v < 256; ++v) table[v] = float_to_unorm16(static_cast<float>(v) / 255.0f);
        return table;
    }();
    const bool same_16 = wide && format_ == PixelFormat::RGBA16Unorm;
    auto* out = static_cast<uint8_t*>(destination);
    auto one_row = [&](uint64_t y) {
        uint8_t* row = out + y * bytes_per_row;
        if (eight) {
            const uint8_t* in = eight + y * width_ * 4;
            if (!wide && !bgra) {
                std::memcpy(row, in, row_bytes);
                return;
            }
            for (uint64_t i = 0; i < width_ * 4; ++i) {
                const uint8_t v = bgra && i % 4 != 3 ? in[i - i % 4 + 2 - i % 4] : in[i];
                if (wide) {
                    std::memcpy(row + i * 2, &widened[v], 2);
                } else {
                    row[i] = v;
                }
            }
            return;
        }
        if (same_16) {
            std::memcpy(row, storage_.bytes.data() + y * row_bytes, row_bytes);
            return;
        }
        for (uint64_t x = 0; x < width_; ++x) {
            const float4 v = texel(x, y);
            for (int c = 0; c < 4; ++c) {
                if (wide) {
                    const uint16_t u = float_to_unorm16(v[c]);
                    std::memcpy(row + (x * 4 + c) * 2, &u, 2);
                } else {
                    row[x * 4 + c] = float_to_unorm8(v[c]);
                }
            }
        }
    };
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, height_, 8), [&](const tbb::blocked_range<uint64_t>& rows) {
        for (uint64_t y = rows.begin(); y != rows.end(); ++y) one_row(y);
    });
    return {};
}

const uint8_t* Texture::eight_bit_texels(bool* bgra) const {
    *bgra = false;
    if (!storage_.unorm_texels.empty()) return storage_.unorm_texels.data();
    if (format_ != PixelFormat::RGBA8Unorm && format_ != PixelFormat::BGRA8Unorm) return nullptr;
    *bgra = format_ == PixelFormat::BGRA8Unorm;
    return reinterpret_cast<const uint8_t*>(storage_.bytes.data());
}

float4 Texture::stored_texel(uint64_t i) const {
    const auto* p = reinterpret_cast<const uint8_t*>(storage_.bytes.data()) + i * info_.block_bytes;
    if (format_ == PixelFormat::RGBA8Unorm)
        return {unorm8_values[p[0]], unorm8_values[p[1]], unorm8_values[p[2]], unorm8_values[p[3]]};
    if (format_ == PixelFormat::BGRA8Unorm)
        return {unorm8_values[p[2]], unorm8_values[p[1]], unorm8_values[p[0]], unorm8_values[p[3]]};
    float4 value;
    for (int c = 0; c < 4; ++c) {
        const auto bits = static_cast<uint16_t>(p[2 * c] | p[2 * c + 1] << 8);
        value[c] = format_ == PixelFormat::RGBA16Float ? half_to_float(bits) : static_cast<float>(bits) / 65535.0f;
    }
    return value;
}

void Texture::texels(uint64_t x, uint64_t y, uint64_t count, float4* out) const {
    settle();
    const uint64_t first = y * width_ + x;
    if (!storage_.float_texels.empty()) {
        std::memcpy(static_cast<void*>(out), storage_.float_texels.data() + first * 4, count * sizeof(float4));
        return;
    }
    bool bgra = false;
    if (const uint8_t* const eight = eight_bit_texels(&bgra)) {
        const std::array<float, 256>& value = unorm8_values;
        const uint8_t* t = eight + first * 4;
        for (uint64_t i = 0; i < count; ++i, t += 4)
            out[i] = bgra ? float4{value[t[2]], value[t[1]], value[t[0]], value[t[3]]}
                          : float4{value[t[0]], value[t[1]], value[t[2]], value[t[3]]};
        return;
    }
    if (format_ == PixelFormat::RGBA16Unorm && std::endian::native == std::endian::little) {
        const std::byte* p = storage_.bytes.data() + first * 8;
        for (uint64_t i = 0; i < count; ++i, p += 8) {
            uint16_t u[4];
            std::memcpy(u, p, 8);
            out[i] = {u[0] / 65535.0f, u[1] / 65535.0f, u[2] / 65535.0f, u[3] / 65535.0f};
        }
        return;
    }
    for (uint64_t i = 0; i < count; ++i) out[i] = stored_texel(first + i);
}

void Texture::store_row(uint64_t x, uint64_t y, uint64_t count, const float4* values) {
    settle();
    uint8_t* p = reinterpret_cast<uint8_t*>(storage_.bytes.data()) + (y * width_ + x) * info_.block_bytes;
    if (format_ == PixelFormat::RGBA16Unorm && std::endian::native == std::endian::little) {
        uint64_t i = 0;
#if defined(__SSE2__)
        // Two pixels at a time with float_to_unorm16's own operations: maxps and minps give
        // their second operand for NaN, as its comparisons do; the truncation is the same.
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
        const __m128 scale = _mm_set1_ps(65535.0f), half = _mm_set1_ps(0.5f);
        const __m128i bias = _mm_set1_epi32(32768), flip = _mm_set1_epi16(static_cast<short>(0x8000));
        auto unorm = [&](const float4& v) {
            const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(&v.x), zero), one);
            return _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(clamped, scale), half)), bias);
        };
        for (; i + 2 <= count; i += 2, p += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                             _mm_xor_si128(_mm_packs_epi32(unorm(values[i]), unorm(values[i + 1])), flip));
#endif
        for (; i < count; ++i, p += 8) {
            const float4& v = values[i];
            const uint16_t u[4] = {float_to_unorm16(v.x), float_to_unorm16(v.y), float_to_unorm16(v.z),
                                   float_to_unorm16(v.w)};
            std::memcpy(p, u, 8);
        }
        return;
    }
    if (format_ == PixelFormat::RGBA16Float && std::endian::native == std::endian::little) {
        for (uint64_t i = 0; i < count; ++i, p += 8) {
            const float4& v = values[i];
            const uint16_t h[4] = {float_to_half(v.x), float_to_half(v.y), float_to_half(v.z), float_to_half(v.w)};
            std::memcpy(p, h, 8);
        }
        return;
    }
    if (format_ == PixelFormat::BGRA8Unorm || format_ == PixelFormat::RGBA8Unorm) {
        const bool bgra = format_ == PixelFormat::BGRA8Unorm;
        for (uint64_t i = 0; i < count; ++i, p += 4) {
            const float4& v = values[i];
            const uint8_t r = float_to_unorm8(v.x), g = float_to_unorm8(v.y), b = float_to_unorm8(v.z);
            p[0] = bgra ? b : r;
            p[1] = g;
            p[2] = bgra ? r : b;
            p[3] = float_to_unorm8(v.w);
        }
        return;
    }
    for (uint64_t i = 0; i < count; ++i) store(x + i, y, values[i]);
}

float4 Texture::sample_linear(float px, float py) const {
    const float fx = px - 0.5f, fy = py - 0.5f;
    const float x0f = fast_floor(fx), y0f = fast_floor(fy);
    const float ax = std::isfinite(fx) ? fx - x0f : 0.0f, ay = std::isfinite(fy) ? fy - y0f : 0.0f;
    const uint64_t x0 = clamp_index(x0f, width_), x1 = clamp_index(x0f + 1.0f, width_);
    const uint64_t y0 = clamp_index(y0f, height_), y1 = clamp_index(y0f + 1.0f, height_);
    const float4 a = texel(x0, y0), b = texel(x1, y0), c = texel(x0, y1), d = texel(x1, y1);
    float4 out;
    for (int k = 0; k < 4; ++k) {
        const float top = a[k] + (b[k] - a[k]) * ax;
        const float bottom = c[k] + (d[k] - c[k]) * ax;
        out[k] = top + (bottom - top) * ay;
    }
    return out;
}

// ---------------------------------------------------------------- conversions

float half_to_float(uint16_t bits) {
    const uint32_t sign = uint32_t{bits & 0x8000u} << 16;
    const uint32_t exponent = bits >> 10 & 0x1F;
    const uint32_t mantissa = bits & 0x3FFu;
    uint32_t out;
    if (exponent == 0) {
        if (mantissa == 0) {
            out = sign;
        } else {
            const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
            std::memcpy(&out, &magnitude, 4);
            out |= sign;
        }
    } else if (exponent == 31) {
        out = sign | 0x7F800000u | mantissa << 13;
    } else {
        out = sign | (exponent - 15 + 127) << 23 | mantissa << 13;
    }
    float value;
    std::memcpy(&value, &out, 4);
    return value;
}

}  // namespace gpu
