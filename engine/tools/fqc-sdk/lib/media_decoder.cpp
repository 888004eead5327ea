#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "framequill_codec/foreign_codes.hpp"
#include "lib/c_interface.hpp"
#include "metal_engine/dxv_source/dxv_source.hpp"
#include "platform/gpu/gpu.hpp"
#include "metal_engine/notchlc_source/notch_packet_decoder.hpp"
#include "platform/gpu/texture_handle.h"

namespace fqc {

// One foreign stream's packet decoder; each variant renders into its own output texture.
using MediaDecoder = std::variant<DxvPacketDecoder, NotchPacketDecoder>;

}  // namespace fqc

struct FqcMediaDecoder {
    fqc::MediaDecoder decoder;
    // Kept so the lent handle stays valid until the next sample call.
    gpu::TexturePtr texture;
};

namespace fqc::c_interface {
namespace {

using Family = ForeignFamily;

Result<Family> family_of(std::uint32_t code) {
    const ForeignCode* foreign = find_foreign_code(code);
    if (!foreign || !foreign->read) return fail("Unsupported media codec");
    return foreign->family;
}

Result<MediaDecoder> make_decoder(Family family, std::uint32_t width, std::uint32_t height) {
    if (family == Family::notch) {
        auto notch = NotchPacketDecoder::create(width, height, true);
        if (!notch) return std::unexpected(notch.error());
        return MediaDecoder(std::in_place_type<NotchPacketDecoder>, std::move(*notch));
    }
    auto dxv = DxvPacketDecoder::create(width, height, false, family == Family::hap);
    if (!dxv) return std::unexpected(dxv.error());
    return MediaDecoder(std::in_place_type<DxvPacketDecoder>, std::move(*dxv));
}

}  // namespace
}  // namespace fqc::c_interface

using namespace fqc;
using namespace fqc::c_interface;

extern "C" FqcMediaDecoder* fqc_media_decoder_create(uint32_t fourcc, uint32_t width, uint32_t height) {
    return gpu_guarded(
        [&]() -> Result<FqcMediaDecoder*> {
            auto family = family_of(fourcc);
            if (!family) return std::unexpected(family.error());
            auto decoder = make_decoder(*family, width, height);
            if (!decoder) return std::unexpected(decoder.error());
            return new FqcMediaDecoder{std::move(*decoder), nullptr};
        },
        static_cast<FqcMediaDecoder*>(nullptr));
}

extern "C" FqTexture* fqc_media_decoder_sample(FqcMediaDecoder* decoder, const uint8_t* packet, size_t len) {
    return gpu_guarded(
        [&]() -> Result<FqTexture*> {
            if (!decoder) return fail("Missing media decoder");
            if (!packet || len == 0 || len > std::numeric_limits<std::size_t>::max() / 2)
                return fail("Invalid media sample");
            const std::span<const std::uint8_t> sample(packet, len);
            auto texture = std::visit([&](auto& d) { return d.decode(sample); }, decoder->decoder);
            if (!texture) return std::unexpected(texture.error());
            decoder->texture = std::move(*texture);
            return gpu::lend(decoder->texture);
        },
        static_cast<FqTexture*>(nullptr));
}

extern "C" void fqc_media_decoder_close(FqcMediaDecoder* decoder) {
    try {
        gpu::autoreleasepool([&] { delete decoder; });
    } catch (...) {
    }
}
