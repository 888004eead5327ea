#pragma once

// What a kernel sees. A kernel is called once per threadgroup and walks its own threads,
// usually one SIMD group of 32 lanes at a time over lane arrays (`float v[32]`). A threadgroup
// barrier is the boundary between two such walks. Every reduction and shuffle below runs in a
// fixed order, so a kernel gives the same bits whatever the pool's thread count.
//
// Memory is reached only through checked views: an index outside a binding records the
// command buffer's error and touches a scratch value instead.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/gpu/gpu.hpp"

namespace gpu {

struct uint3 {
    uint32_t x = 0, y = 0, z = 0;
    friend bool operator==(const uint3&, const uint3&) = default;
};

// Collects a dispatch's failure; when several threadgroups fail, the lowest group's text wins
// so the reported error does not depend on scheduling.
class ErrorSink {
public:
    void fail(uint64_t group, std::string text);
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    std::string take();

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    uint64_t group_ = UINT64_MAX;
    std::string text_;
};

namespace detail {
template <class T>
std::remove_const_t<T>& scratch() {
    thread_local std::remove_const_t<T> value{};
    value = std::remove_const_t<T>{};
    return value;
}
}  // namespace detail

// A bounds-checked view of a bound buffer as an array of T.
template <class T>
class Span {
public:
    Span() = default;
    Span(T* data, uint64_t count, ErrorSink* sink, uint64_t group, uint32_t index)
        : data_(data), count_(count), sink_(sink), group_(group), index_(index) {}

    uint64_t size() const { return count_; }
    bool contains(uint64_t i) const { return i < count_; }

    T& operator[](uint64_t i) const {
        if (i >= count_) [[unlikely]] {
            if (sink_)
                sink_->fail(group_, "Out-of-range access to buffer " + std::to_string(index_) + " (element " +
                                        std::to_string(i) + " of " + std::to_string(count_) + ")");
            return detail::scratch<T>();
        }
        return data_[i];
    }

private:
    T* data_ = nullptr;
    uint64_t count_ = 0;
    ErrorSink* sink_ = nullptr;
    uint64_t group_ = 0;
    uint32_t index_ = 0;
};

// A bounds-checked view of a bound texture.
class TextureView {
public:
    TextureView() = default;
    TextureView(Texture* texture, ErrorSink* sink, uint64_t group, uint32_t index)
        : texture_(texture), sink_(sink), group_(group), index_(index) {}

    bool bound() const { return texture_ != nullptr; }
    uint32_t width() const { return texture_ ? static_cast<uint32_t>(texture_->width()) : 0; }
    uint32_t height() const { return texture_ ? static_cast<uint32_t>(texture_->height()) : 0; }
    PixelFormat pixel_format() const { return texture_ ? texture_->pixel_format() : PixelFormat::Invalid; }

    float4 read(uint32_t x, uint32_t y) const {
        if (!inside(x, y, "Read")) return {};
        return texture_->texel(x, y);
    }
    void write(const float4& value, uint32_t x, uint32_t y) const {
        if (!inside(x, y, "Write")) return;
        if (!texture_->shader_write()) [[unlikely]] {
            fail_unwritable();
            return;
        }
        texture_->store(x, y, value);
    }
    // A run of one row, checked once for the run: what read() or write() of each texel gives.
    void read_row(uint32_t x, uint32_t y, uint32_t count, float4* out) const;
    void write_row(const float4* values, uint32_t x, uint32_t y, uint32_t count) const;
    // Nearest samples at the pixel centres of a run of a row (clamped to the edge): the texels
    // themselves wherever the run lies inside the texture.
    void sample_centres(uint32_t x, uint32_t y, uint32_t count, float4* out) const;
    float4 sample(const Sampler& sampler, float u, float v) const {
        if (!texture_) [[unlikely]] {
            fail_unbound_sample();
            return {};
        }
        return texture_->sample(sampler, u, v);
    }

private:
    bool inside(uint32_t x, uint32_t y, const char* what) const {
        if (texture_ && x < texture_->width() && y < texture_->height()) [[likely]]
            return true;
        fail_outside(x, y, what);
        return false;
    }
    // The whole run lies inside a bound texture. Silent: otherwise callers go texel by texel,
    // which reports what lies outside.
    bool run_inside(uint32_t x, uint32_t y, uint32_t count) const {
        return texture_ && y < texture_->height() && x < texture_->width() && count <= texture_->width() - x;
    }
    void fail_outside(uint32_t x, uint32_t y, const char* what) const;
    void fail_unwritable() const;
    void fail_unbound_sample() const;

    Texture* texture_ = nullptr;
    ErrorSink* sink_ = nullptr;
    uint64_t group_ = 0;
    uint32_t index_ = 0;
};

class Invocation {
public:
    Invocation(const Dispatch& dispatch, ErrorSink& sink, uint3 group, uint3 groups, uint3 threads_per_group,
               uint3 threads_in_group, uint3 grid)
        : dispatch_(dispatch), sink_(sink), group_(group), groups_(groups), threads_per_group_(threads_per_group),
          threads_in_group_(threads_in_group), grid_(grid) {}

    uint3 threadgroup_position_in_grid() const { return group_; }
    uint3 threadgroups_per_grid() const { return groups_; }
    // As dispatched; thread_count() is smaller at the grid's edge when the dispatch was given
    // in threads.
    uint3 threads_per_threadgroup() const { return threads_per_group_; }
    uint3 threads_per_grid() const { return grid_; }
    uint32_t thread_count() const { return threads_in_group_.x * threads_in_group_.y * threads_in_group_.z; }
    uint3 thread_position_in_grid(uint3 local) const {
        return {group_.x * threads_per_group_.x + local.x, group_.y * threads_per_group_.y + local.y,
                group_.z * threads_per_group_.z + local.z};
    }
    uint64_t group_index() const {
        return (uint64_t{group_.z} * groups_.y + group_.y) * groups_.x + group_.x;
    }

    // Function constant of the pipeline; records an error and gives 0 when it was not set.
    uint32_t constant_uint(uint32_t index) const;

    template <class T>
    Span<T> buffer(uint32_t index) const {
        static_assert(std::is_trivially_copyable_v<T>);
        std::byte* base = nullptr;
        uint64_t length = 0;
        if (!bound_bytes(index, base, length)) return Span<T>(nullptr, 0, &sink_, group_index(), index);
        if (reinterpret_cast<uintptr_t>(base) % alignof(T) != 0) {
            sink_.fail(group_index(), "Misaligned binding at buffer index " + std::to_string(index));
            return Span<T>(nullptr, 0, &sink_, group_index(), index);
        }
        return Span<T>(reinterpret_cast<T*>(base), length / sizeof(T), &sink_, group_index(), index);
    }

    // A small parameter block bound with set_bytes (or a buffer); zero and an error when short.
    template <class T>
    T params(uint32_t index) const {
        static_assert(std::is_trivially_copyable_v<T>);
        T value{};
        std::byte* base = nullptr;
        uint64_t length = 0;
        if (!bound_bytes(index, base, length)) return value;
        if (length < sizeof(T)) {
            sink_.fail(group_index(), "Parameter block at index " + std::to_string(index) + " is too short");
            return value;
        }
        std::memcpy(&value, base, sizeof(T));
        return value;
    }

    TextureView texture(uint32_t index) const;

    void fail(std::string text) const { sink_.fail(group_index(), std::move(text)); }
    bool failed() const { return sink_.failed(); }

    // Runs body(local position) for every thread of the group in order x, then y, then z.
    template <class F>
    void for_each_thread(F&& body) const {
        for (uint32_t z = 0; z < threads_in_group_.z; ++z)
            for (uint32_t y = 0; y < threads_in_group_.y; ++y)
                for (uint32_t x = 0; x < threads_in_group_.x; ++x) body(uint3{x, y, z});
    }

    // For kernels of one thread per pixel that work a row at a time: runs body(x, y, count)
    // for each run of up to simd_width of the group's threads along a row, in order x, then y,
    // then z, leaving out threads at or past `width` or `height` in the grid.
    template <class F>
    void for_each_row_run(uint32_t width, uint32_t height, F&& body) const {
        const uint3 origin = thread_position_in_grid({0, 0, 0});
        if (origin.x >= width) return;
        const uint32_t columns = std::min(threads_in_group_.x, width - origin.x);
        for (uint32_t z = 0; z < threads_in_group_.z; ++z)
            for (uint32_t y = origin.y; y - origin.y < threads_in_group_.y && y < height; ++y)
                for (uint32_t x = 0; x < columns; x += simd_width)
                    body(origin.x + x, y, std::min(simd_width, columns - x));
    }

    // Runs body(simd group index, first linear thread index, live lanes) per SIMD group of the
    // (linearised) threadgroup; lanes at or past `live lanes` do not exist in this group.
    template <class F>
    void for_each_simdgroup(F&& body) const {
        const uint32_t count = thread_count();
        for (uint32_t first = 0, g = 0; first < count; first += simd_width, ++g)
            body(g, first, std::min(simd_width, count - first));
    }

private:
    bool bound_bytes(uint32_t index, std::byte*& base, uint64_t& length) const;

    const Dispatch& dispatch_;
    ErrorSink& sink_;
    uint3 group_, groups_, threads_per_group_, threads_in_group_, grid_;
};

// ---------------------------------------------------------------- SIMD-group operations

template <class T>
using Lanes = T[simd_width];

// Pairwise tree in a fixed order, as the hardware reduces.
template <class T, class Op>
T simd_reduce(const Lanes<T>& v, Op op) {
    T work[simd_width];
    std::copy(v, v + simd_width, work);
    for (uint32_t stride = simd_width / 2; stride > 0; stride /= 2)
        for (uint32_t i = 0; i < stride; ++i) work[i] = op(work[i], work[i + stride]);
    return work[0];
}

template <class T>
T simd_sum(const Lanes<T>& v) {
    return simd_reduce(v, [](T a, T b) { return a + b; });
}
template <class T>
T simd_min(const Lanes<T>& v) {
    return simd_reduce(v, [](T a, T b) { return b < a ? b : a; });
}
template <class T>
T simd_max(const Lanes<T>& v) {
    return simd_reduce(v, [](T a, T b) { return a < b ? b : a; });
}

// out[i] = v[source[i] mod 32]
template <class T>
void simd_shuffle(const Lanes<T>& v, const Lanes<uint32_t>& source, Lanes<T>& out) {
    T copy[simd_width];
    std::copy(v, v + simd_width, copy);
    for (uint32_t i = 0; i < simd_width; ++i) out[i] = copy[source[i] % simd_width];
}
template <class T>
void simd_shuffle_xor(const Lanes<T>& v, uint32_t mask, Lanes<T>& out) {
    T copy[simd_width];
    std::copy(v, v + simd_width, copy);
    for (uint32_t i = 0; i < simd_width; ++i) out[i] = copy[(i ^ mask) % simd_width];
}
template <class T>
T simd_broadcast(const Lanes<T>& v, uint32_t lane) {
    return v[lane % simd_width];
}
// out[i] = sum of v[0..i), added left to right.
template <class T>
void simd_prefix_exclusive_sum(const Lanes<T>& v, Lanes<T>& out) {
    T running{};
    for (uint32_t i = 0; i < simd_width; ++i) {
        const T value = v[i];
        out[i] = running;
        running = running + value;
    }
}

// ---------------------------------------------------------------- atomics

template <class T>
T atomic_fetch_add_relaxed(T& object, T value) {
    return std::atomic_ref<T>(object).fetch_add(value, std::memory_order_relaxed);
}
template <class T>
T atomic_fetch_min_relaxed(T& object, T value) {
    std::atomic_ref<T> ref(object);
    T current = ref.load(std::memory_order_relaxed);
    while (value < current && !ref.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
    return current;
}
template <class T>
T atomic_fetch_max_relaxed(T& object, T value) {
    std::atomic_ref<T> ref(object);
    T current = ref.load(std::memory_order_relaxed);
    while (current < value && !ref.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
    }
    return current;
}
template <class T>
void atomic_store_relaxed(T& object, T value) {
    std::atomic_ref<T>(object).store(value, std::memory_order_relaxed);
}
template <class T>
T atomic_load_relaxed(T& object) {
    return std::atomic_ref<T>(object).load(std::memory_order_relaxed);
}

}  // namespace gpu
