#include <utility>

#include "metal_engine/dxv_source/dxv_source.hpp"
#include "framequill_bytes/utf8.hpp"

namespace fqc {

DxvSource::DxvSource(mov::PacketIndex index, std::uint32_t width, std::uint32_t height, bool wide, mov::File file,
                     DxvPacketDecoder decoder)
    // Too small a packet is refused when the movie opens.
    : PacketSource(std::move(index), width, height, wide, std::move(file), std::move(decoder), 0,
                   {"DXV destination size mismatch", "Oversized DXV packet"}) {}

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
    return DxvSource(std::move(*index), width, height, wide, std::move(*file), std::move(*decoder));
}

}  // namespace fqc
