#include "cpu_encode.hpp"

#include <tbb/parallel_for.h>

#include <optional>

#include "hdr.hpp"

namespace fqc {

namespace {

template <class Sample, class Encode>
Result<Words> encode_bands(const Metadata& meta, std::span<const Sample> samples, Encode encode) {
    const std::uint32_t bands = (meta.height + band_rows - 1) / band_rows;
    const std::size_t row_samples = std::size_t{meta.width} * 4;
    std::vector<Result<Words>> results(bands, Words{});
    tbb::parallel_for(std::uint32_t{0}, bands, [&](std::uint32_t band) {
        Metadata part = meta;
        const std::uint32_t first_row = band * band_rows;
        part.height = std::min(band_rows, meta.height - first_row);
        results[band] = encode(part, samples.subspan(first_row * row_samples, part.height * row_samples));
    });
    Words packet;
    packet.reserve(4 * std::size_t{meta.blocks()});
    for (auto& result : results) {
        if (!result) return std::unexpected(result.error());  // the first band's error, whatever ran first
        packet.insert(packet.end(), result->begin(), result->end());
    }
    return packet;
}

}  // namespace

Result<Words> encode_cpu(const Metadata& meta, std::span<const std::uint16_t> rgba16) {
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    if (rgba16.size() != std::uint64_t{meta.width} * meta.height * 4) return invalid("FQC input size mismatch");
    if (meta.profile == Profile::hdr4x4) return hdr::encode(meta, rgba16);
    return encode_bands(meta, rgba16, [](const Metadata& m, std::span<const std::uint16_t> s) {
        return encode_frame(m, s);
    });
}

Result<Words> encode_cpu8(const Metadata& meta, std::span<const std::uint8_t> rgba8) {
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    if (meta.profile == Profile::hdr4x4 || rgba8.size() != std::uint64_t{meta.width} * meta.height * 4)
        return invalid("Invalid RGBA8 input");
    return encode_bands(meta, rgba8, [](const Metadata& m, std::span<const std::uint8_t> s) {
        return encode_frame_rgba8(m, s);
    });
}

}  // namespace fqc
