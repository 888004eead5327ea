#include "metal_engine/notchlc_source/notch_source.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/gpu/gpu.hpp"
#include "metal_engine/notchlc_unpack/notchlc_unpack.hpp"
#include "framequill_bytes/utf8.hpp"
#include "framequill_codec/foreign_codes.hpp"

namespace fqc {

Result<NotchSource> NotchSource::open(std::string_view path, std::uint32_t width, std::uint32_t height, bool wide,
                                      double fps) {
    if (!valid_utf8(path)) return invalid("Invalid NotchLC path");
    const std::filesystem::path file_path(path);
    auto index = mov::read_index_for_formats(file_path, mov::kNotchFormats);
    if (!index) return std::unexpected(index.error());
    if (auto agreed = mov::check_probe_agreement(*index, width, height, fps, "NotchLC metadata mismatch",
                                                 "NotchLC input must have constant frame timing");
        !agreed)
        return std::unexpected(agreed.error());

    auto file = mov::File::open_read(file_path);
    if (!file) return std::unexpected(file.error());
    auto decoder = NotchPacketDecoder::create(width, height, wide);
    if (!decoder) return std::unexpected(decoder.error());

    NotchSource source(std::move(*decoder));
    source.entries_ = std::move(index->entries);
    source.fps_ = index->fps;
    source.duration_ = index->duration;
    source.width_ = width;
    source.height_ = height;
    source.file_ = std::move(*file);
    source.wide_ = wide;
    return source;
}

Result<bool> NotchSource::read_frame(std::span<std::uint8_t> destination) {
    return gpu::autoreleasepool([&] { return read_inner(destination); });
}

Result<bool> NotchSource::read_inner(std::span<std::uint8_t> destination) {
    if (destination.size() != std::uint64_t{width_} * height_ * (wide_ ? 8 : 4))
        return invalid("NotchLC destination size mismatch");
    if (next_ >= entries_.size()) return false;
    const mov::PacketIndexEntry& entry = entries_[next_];
    if (entry.size == 0) {
        std::fill(destination.begin(), destination.end(), std::uint8_t{0});
        ++next_;
        return true;
    }
    if (entry.size < notchlc_packet_header_size || entry.size > max_foreign_packet_bytes(width_, height_))
        return invalid("Invalid NotchLC packet size");
    packet_.resize(static_cast<std::size_t>(entry.size));
    if (auto read = file_.read_at(entry.offset, packet_); !read) return std::unexpected(read.error());
    if (auto decoded = decoder_.decode(packet_); !decoded) return std::unexpected(decoded.error());
    if (auto copied = decoder_.copy_rgba(destination); !copied) return std::unexpected(copied.error());
    ++next_;
    return true;
}

}  // namespace fqc
