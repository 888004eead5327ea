#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "framequill_codec/error.hpp"
#include "framequill_codec/foreign_codes.hpp"
#include "framequill_mov/file.hpp"
#include "metal_engine/dxv_mov/dxv_mov.hpp"
#include "platform/gpu/gpu.hpp"

namespace fqc {

// A packet decoder's output as tightly packed rows: 4 bytes a pixel, or 8 when wide.
inline Status copy_packed_rgba(const gpu::Texture& output, std::uint32_t width, std::uint32_t height, bool wide,
                               std::span<std::uint8_t> destination) {
    const std::uint64_t row = std::uint64_t{width} * (wide ? 8 : 4);
    if (destination.size() != row * height) return fail("Destination size mismatch");
    if (auto copied = output.get_bytes(destination.data(), row, {0, 0, width, height}, 0, destination.size()); !copied)
        return fail(copied.error());
    return {};
}

// The texts a reader of one format refuses with.
struct PacketSourceMessages {
    const char* destination_mismatch;
    const char* bad_packet_size;
};

// Frames of a foreign movie, in order, as tightly packed RGBA: 4 bytes a pixel, or 8 (RGBA16,
// little-endian) when wide. Each packet of the index goes through `Decoder`; a packet of size
// 0 is a blank frame. One thread at a time.
template <class Decoder>
class PacketSource {
public:
    // true: a frame was written; false: the movie has ended (and stays ended). A failed read
    // does not advance.
    Result<bool> read_frame(std::span<std::uint8_t> destination) {
        return gpu::autoreleasepool([&] { return read_inner(destination); });
    }

    double fps() const { return fps_; }
    double duration() const { return duration_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t frame_count() const { return entries_.size(); }

protected:
    // `smallest_packet`: the fewest bytes a non-blank packet may have.
    PacketSource(mov::PacketIndex index, std::uint32_t width, std::uint32_t height, bool wide, mov::File file,
                 Decoder decoder, std::uint64_t smallest_packet, PacketSourceMessages messages)
        : entries_(std::move(index.entries)), fps_(index.fps), duration_(index.duration), width_(width),
          height_(height), wide_(wide), file_(std::move(file)), decoder_(std::move(decoder)),
          smallest_packet_(smallest_packet), messages_(messages) {}

private:
    Result<bool> read_inner(std::span<std::uint8_t> destination) {
        if (destination.size() != std::uint64_t{width_} * height_ * (wide_ ? 8 : 4))
            return fail(messages_.destination_mismatch);
        if (next_ >= entries_.size()) return false;
        const mov::PacketIndexEntry& entry = entries_[next_];
        if (entry.size == 0) {
            std::fill(destination.begin(), destination.end(), std::uint8_t{0});
            ++next_;
            return true;
        }
        if (entry.size < smallest_packet_ || entry.size > max_foreign_packet_bytes(width_, height_))
            return fail(messages_.bad_packet_size);
        packet_.resize(static_cast<std::size_t>(entry.size));
        if (auto read = file_.read_at(entry.offset, packet_); !read) return std::unexpected(read.error());
        if (auto decoded = decoder_.decode(packet_); !decoded) return std::unexpected(decoded.error());
        if (auto copied = decoder_.copy_rgba(destination); !copied) return std::unexpected(copied.error());
        ++next_;
        return true;
    }

    std::vector<mov::PacketIndexEntry> entries_;
    double fps_ = 0;
    double duration_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    bool wide_ = false;
    mov::File file_;
    Decoder decoder_;
    std::uint64_t smallest_packet_ = 0;
    PacketSourceMessages messages_;
    std::vector<std::uint8_t> packet_;
    std::size_t next_ = 0;
};

}  // namespace fqc
