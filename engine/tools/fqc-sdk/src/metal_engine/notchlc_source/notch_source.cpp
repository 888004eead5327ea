#include "metal_engine/notchlc_source/notch_source.hpp"

#include <filesystem>
#include <utility>

#include "metal_engine/notchlc_unpack/notchlc_unpack.hpp"
#include "framequill_bytes/utf8.hpp"

namespace fqc {

NotchSource::NotchSource(mov::PacketIndex index, std::uint32_t width, std::uint32_t height, bool wide,
                         mov::File file, NotchPacketDecoder decoder)
    : PacketSource(std::move(index), width, height, wide, std::move(file), std::move(decoder),
                   notchlc_packet_header_size, {"NotchLC destination size mismatch", "Invalid NotchLC packet size"}) {}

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

    return NotchSource(std::move(*index), width, height, wide, std::move(*file), std::move(*decoder));
}

}  // namespace fqc
