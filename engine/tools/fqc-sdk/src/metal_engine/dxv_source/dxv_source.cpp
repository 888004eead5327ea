#include <algorithm>
#include <cmath>
#include <utility>

#include "metal_engine/dxv_source/dxv_source.hpp"
#include "framequill_bytes/utf8.hpp"
#include "framequill_codec/foreign_codes.hpp"

namespace fqc {
namespace {

std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height, bool wide) {
    return std::uint64_t{width} * height * (wide ? 8 : 4);
}

}  // namespace

DxvSource::DxvSource(std::vector<mov::PacketIndexEntry> index, double fps, double duration, std::uint32_t width,
                     std::uint32_t height, bool wide, mov::File file, DxvPacketDecoder decoder)
    : index_(std::move(index)), fps_(fps), duration_(duration), width_(width), height_(height),
      decoder_(std::move(decoder)), file_(std::move(file)), wide_(wide) {}

Result<DxvSource> DxvSource::open(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                  bool wide, double fps) {
    return open_kind(path, width, height, wide, fps, DxvKind::dxv);
}

Result<DxvSource> DxvSource::open_hap(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                      bool wide, double fps) {
    return open_kind(path, width, height, wide, fps, DxvKind::hap);
}

Result<DxvSource> DxvSource::open_kind(const std::filesystem::path& path, std::uint32_t width,
                                       std::uint32_t height, bool wide, double fps, DxvKind kind) {
    const bool hap = kind == DxvKind::hap;
    const std::span<const mov::FourCc> formats =
        hap ? std::span<const mov::FourCc>(mov::kHapFormats) : std::span<const mov::FourCc>(mov::kDxvFormats);
    if (!valid_utf8(path.native())) return fail("Invalid source path");
    auto index = mov::read_index_for_formats(path, formats);
    if (!index) return std::unexpected(index.error());
    if (auto agreed = mov::check_probe_agreement(*index, width, height, fps,
                                                 "DXV MOV timing/dimensions disagree with native metadata",
                                                 "DXV conversion requires constant frame timing");
        !agreed)
        return std::unexpected(agreed.error());
    // Checked before the decoder and the caller's frame buffers exist: a crafted sample entry
    // must not cost the memory of the frame size it claims.
    const std::uint64_t smallest = DxvPacketDecoder::min_sample_size(width, height, hap);
    for (const mov::PacketIndexEntry& entry : index->entries)
        if (entry.size != 0 && entry.size < smallest) return fail("Invalid compressed sample size");
    auto file = mov::File::open_read(path);
    if (!file) return std::unexpected(file.error());
    auto decoder = DxvPacketDecoder::create(width, height, wide, hap);
    if (!decoder) return std::unexpected(decoder.error());
    return DxvSource(std::move(index->entries), index->fps, index->duration, width, height, wide,
                     std::move(*file), std::move(*decoder));
}

Result<bool> DxvSource::read_frame(std::span<std::uint8_t> destination) {
    return gpu::autoreleasepool([&] { return read_inner(destination); });
}

Result<bool> DxvSource::read_inner(std::span<std::uint8_t> destination) {
    if (destination.size() != frame_bytes(width_, height_, wide_)) return fail("DXV destination size mismatch");
    if (next_ >= index_.size()) return false;
    const mov::PacketIndexEntry& entry = index_[next_];
    if (entry.size == 0) {
        std::fill(destination.begin(), destination.end(), std::uint8_t{0});
        ++next_;
        return true;
    }
    if (entry.size > max_foreign_packet_bytes(width_, height_)) return fail("Oversized DXV packet");
    packet_.resize(static_cast<std::size_t>(entry.size));
    if (auto read = file_.read_at(entry.offset, packet_); !read) return std::unexpected(read.error());
    if (auto decoded = decoder_.decode(packet_); !decoded) return std::unexpected(decoded.error());
    if (auto copied = decoder_.copy_rgba(destination); !copied) return std::unexpected(copied.error());
    ++next_;
    return true;
}

}  // namespace fqc
