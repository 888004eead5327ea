// The FQC encoder family of the C interface: one movie written frame by frame, on the GPU engine.

#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "framequill_bytes/utf8.hpp"
#include "framequill_gpu/fqc_gpu.hpp"
#include "framequill_mov/writer.hpp"
#include "lib/c_interface.hpp"
#include "platform/gpu/gpu.hpp"

struct FqcEncoder {
    std::filesystem::path path;
    // Taken by the first finish call, whatever its outcome.
    std::optional<fqc::mov::Writer> writer;
    fqc::Metadata meta;
    fqc::FqcGpu gpu;
    bool finished = false;
};

namespace fqc::c_interface {
namespace {

// Profile 3 reads the frame as little-endian 16-bit samples; both roads include the CPU
// refinement of the GPU's poorest blocks.
Result<Words> encode(FqcEncoder& encoder, const std::vector<std::uint8_t>& frame) {
    if (encoder.meta.profile != Profile::hdr4x4) return encoder.gpu.encode_rgba8(encoder.meta, frame);
    const hdr_gpu::Samples samples = hdr_gpu::words(frame);
    return encoder.gpu.encode(encoder.meta, samples.view);
}

Result<FqcEncoder*> create(const char* path, const FqcInfo* info) {
    if (!info) return fail("Missing metadata");
    auto meta = info_meta(*info);
    if (!meta) return std::unexpected(meta.error());
    auto target = str_path(path);
    if (!target) return std::unexpected(target.error());
    gpu::DevicePtr device = gpu::default_device();
    if (!device) return fail("Metal unavailable");
    auto engine = FqcGpu::create(std::move(device));
    if (!engine) return std::unexpected(engine.error());
    auto writer = mov::Writer::create(*target, *meta);
    if (!writer) return std::unexpected(writer.error());
    return new FqcEncoder{std::move(*target), std::move(*writer), *meta, std::move(*engine), false};
}

Result<int> frame(FqcEncoder* encoder, const std::uint8_t* data, std::size_t len, std::size_t stride) {
    if (!encoder) return fail("Missing encoder");
    const Metadata& meta = encoder->meta;
    const std::uint64_t row = std::uint64_t{meta.width} * (meta.profile == Profile::hdr4x4 ? 8 : 4);
    const unsigned __int128 total = static_cast<unsigned __int128>(stride) * meta.height;
    if (total > std::numeric_limits<std::uint64_t>::max()) return fail("Size overflow");
    if (!data || stride < row || len < total) return fail("Invalid input buffer");
    // A frame call after finish would encode for nothing.
    if (!encoder->writer) return fail("Encoder is finalized");

    std::vector<std::uint8_t> tight(row * meta.height);
    for (std::uint64_t y = 0; y < meta.height; ++y) std::memcpy(tight.data() + y * row, data + y * stride, row);
    auto words = encode(*encoder, tight);
    if (!words) return std::unexpected(words.error());
    if (auto pushed = encoder->writer->push_packet(*words); !pushed) return std::unexpected(pushed.error());
    return 1;
}

Result<int> finish(FqcEncoder* encoder, const std::optional<std::filesystem::path>& companion) {
    if (!encoder->writer) return fail("Encoder is finalized");
    mov::Writer writer = std::move(*encoder->writer);
    encoder->writer.reset();
    if (auto done = std::move(writer).finish(companion); !done) return std::unexpected(done.error());
    encoder->finished = true;
    return 1;
}

}  // namespace
}  // namespace fqc::c_interface

using namespace fqc;
using namespace fqc::c_interface;

extern "C" FqcEncoder* fqc_encoder_create(const char* path, const FqcInfo* info) {
    return gpu_guarded([&] { return create(path, info); }, static_cast<FqcEncoder*>(nullptr));
}

extern "C" int fqc_encoder_frame(FqcEncoder* encoder, const uint8_t* data, size_t len, size_t stride) {
    return gpu_guarded([&] { return frame(encoder, data, len, stride); }, 0);
}

extern "C" int fqc_encoder_finish(FqcEncoder* encoder) {
    return gpu_guarded(
        [&]() -> Result<int> {
            if (!encoder) return fail("Missing encoder");
            return finish(encoder, std::nullopt);
        },
        0);
}

extern "C" int fqc_encoder_finish_with_audio(FqcEncoder* encoder, const char* audio_movie) {
    return gpu_guarded(
        [&]() -> Result<int> {
            if (!encoder) return fail("Missing encoder");
            if (!audio_movie) return fail("Missing audio path");
            const std::string_view text(audio_movie);
            if (const auto bad = utf8_error_offset(text))
                return fail("Invalid UTF-8 in audio path at byte " + std::to_string(*bad));
            return finish(encoder, std::filesystem::path(text));
        },
        0);
}

extern "C" void fqc_encoder_close(FqcEncoder* encoder) {
    if (!encoder) return;
    try {
        gpu::autoreleasepool([&] {
            // An output that was never finished is no movie: it goes.
            if (!encoder->finished) {
                encoder->writer.reset();  // closes the file before it is removed
                std::error_code ignored;
                std::filesystem::remove(encoder->path, ignored);
            }
        });
    } catch (...) {
    }
    try {
        gpu::autoreleasepool([&] { delete encoder; });
    } catch (...) {
    }
}
