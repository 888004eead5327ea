#include <optional>

#include "lib/c_interface.hpp"
#include "framequill_gpu/fqc_gpu.hpp"
#include "platform/gpu/gpu.hpp"
#include "framequill_mov/reader.hpp"
#include "framequill_codec/storage.hpp"
#include "platform/gpu/texture_handle.h"

// Decoding through the C interface always runs on the GPU engine; there is no CPU fallback.
struct FqcDecoder {
    std::optional<fqc::mov::Reader> reader;
    fqc::Metadata meta;
    fqc::FqcGpu gpu;
    // The texture lent out by the last decode call.
    gpu::TexturePtr texture;
};

namespace fqc::c_interface {
namespace {

Result<FqcDecoder*> new_decoder(std::optional<mov::Reader> reader, const Metadata& meta) {
    gpu::DevicePtr device = gpu::default_device();
    if (!device) return fail("Metal unavailable");
    auto engine = FqcGpu::create(std::move(device));
    if (!engine) return std::unexpected(engine.error());
    return new FqcDecoder{std::move(reader), meta, std::move(*engine), nullptr};
}

Result<FqTexture*> decode(FqcDecoder& decoder, std::span<const std::uint32_t> words) {
    auto texture = decoder.gpu.decode(decoder.meta, words);
    if (!texture) return std::unexpected(texture.error());
    decoder.texture = std::move(*texture);
    return gpu::lend(decoder.texture);
}

}  // namespace
}  // namespace fqc::c_interface

using namespace fqc;
using namespace fqc::c_interface;

extern "C" FqcDecoder* fqc_decoder_create(const FqcInfo* info) {
    return gpu_guarded(
        [&]() -> Result<FqcDecoder*> {
            if (!info) return fail("Missing metadata");
            auto meta = info_meta(*info);
            if (!meta) return std::unexpected(meta.error());
            return new_decoder(std::nullopt, *meta);
        },
        static_cast<FqcDecoder*>(nullptr));
}

extern "C" FqTexture* fqc_decoder_sample(FqcDecoder* decoder, const uint8_t* sample, size_t len) {
    return gpu_guarded(
        [&]() -> Result<FqTexture*> {
            if (!decoder) return fail("Missing decoder");
            if (!sample || len < sample_header_size ||
                std::uint64_t{len} > decoder->meta.max_packet_bytes() + sample_header_size)
                return fail("Invalid sample size");
            if (sample[0] > storage_fqz4 || sample[1] != 0 || sample[2] != 0 || sample[3] != 0)
                return fail("Invalid FQC sample flags");
            auto words = unpack_storage(decoder->meta, std::span(sample + sample_header_size, len - sample_header_size),
                                        sample[0] == storage_fqz4);
            if (!words) return std::unexpected(words.error());
            return decode(*decoder, *words);
        },
        static_cast<FqTexture*>(nullptr));
}

extern "C" void fqc_decoder_close(FqcDecoder* decoder) {
    try {
        gpu::autoreleasepool([&] { delete decoder; });
    } catch (...) {
    }
}

extern "C" FqcDecoder* fqc_reader_open(const char* path, FqcInfo* out) {
    return gpu_guarded(
        [&]() -> Result<FqcDecoder*> {
            if (!out) return fail("Missing metadata output");
            auto file = str_path(path);
            if (!file) return std::unexpected(file.error());
            auto reader = mov::Reader::open(*file);
            if (!reader) return std::unexpected(reader.error());
            const Metadata& meta = reader->meta();
            *out = FqcInfo{.width = meta.width,
                           .height = meta.height,
                           .fps_num = meta.fps_num,
                           .fps_den = meta.fps_den,
                           .profile = static_cast<std::uint32_t>(meta.profile),
                           .alpha_depth = meta.alpha_depth,
                           .transfer = meta.transfer,
                           .primaries = meta.primaries,
                           .frames = reader->frames()};
            const Metadata kept = meta;
            return new_decoder(std::move(*reader), kept);
        },
        static_cast<FqcDecoder*>(nullptr));
}

extern "C" FqTexture* fqc_reader_frame(FqcDecoder* decoder, uint64_t index) {
    return gpu_guarded(
        [&]() -> Result<FqTexture*> {
            if (!decoder) return fail("Missing decoder");
            if (!decoder->reader) return fail("Not a MOV reader");
            auto words = decoder->reader->packet(index);
            if (!words) return std::unexpected(words.error());
            return decode(*decoder, *words);
        },
        static_cast<FqTexture*>(nullptr));
}
