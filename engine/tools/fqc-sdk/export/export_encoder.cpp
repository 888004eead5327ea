// The export encoder family of the C interface: Hap, DXV 3 and NotchLC movies written by the
// movie writer's custom-codec form, one packet per frame.

#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "framequill_bytes/fourcc.hpp"
#include "framequill_codec/foreign_codes.hpp"
#include "framequill_codec/metadata.hpp"
#include "lib/c_interface.hpp"
#include "fqc.h"
#include "framequill_notch_packet/notch_encoder.hpp"
#include "framequill_export/packets.hpp"
#include "framequill_mov/writer.hpp"

struct FqcExportEncoder {
    std::filesystem::path path;
    std::optional<fqc::mov::Writer> writer;
    fqc::Metadata meta;
    std::string code;  // four bytes in file order
    bool finished = false;
    // Kept from frame to frame so a steady stream does not allocate them again.
    std::vector<std::uint8_t> packed;
    std::vector<std::uint16_t> samples;
};

namespace {

using fqc::fail;
using fqc::Result;
using fqc::c_interface::guarded;

Result<FqcExportEncoder*> create(const char* path, std::uint32_t code, const FqcInfo* info) {
    if (!info) return fail("Missing export metadata");
    const std::string text = fqc::fourcc_text(code);
    const fqc::ForeignCode* codec = fqc::find_foreign_code(code);
    if (!codec || !codec->written) return fail("Unsupported export codec");
    const bool notch = text == "nclc";
    if (text == "DXD3" && (info->width % 16 != 0 || info->height < 8))
        return fail("DXV requires width divisible by 16 and height at least 8");
    if (info->width % 4 != 0 || info->height % 4 != 0)
        return fail(std::string(codec->name) + " dimensions must be divisible by 4");
    if (fqc::is_hdr_transfer(info->transfer))
        return fail("Native HAP/DXV/NotchLC export currently supports SDR only");
    if (notch && info->alpha_depth != 0) return fail("Native NotchLC export currently supports RGB only");
    const fqc::Metadata meta{.width = info->width,
                             .height = info->height,
                             .fps_num = info->fps_num,
                             .fps_den = info->fps_den,
                             .alpha_depth = !notch && info->alpha_depth != 0 ? 8u : 0u,
                             .transfer = info->transfer,
                             .primaries = info->primaries,
                             .profile = fqc::Profile::astc8x8};
    auto target = fqc::c_interface::str_path(path);
    if (!target) return std::unexpected(target.error());
    auto writer = fqc::mov::Writer::create_custom(*target, meta, text, codec->name);
    if (!writer) return std::unexpected(writer.error());
    return new FqcExportEncoder{*target, std::move(*writer), meta, text, false, {}, {}};
}

Result<int> frame(FqcExportEncoder* encoder, const std::uint8_t* data, std::size_t data_len, std::size_t stride) {
    if (!encoder) return fail("Missing export encoder");
    const bool notch = encoder->code == "nclc";
    const std::uint64_t width = encoder->meta.width, height = encoder->meta.height;
    const std::uint64_t row = width * (notch ? 8 : 4);
    unsigned __int128 total = static_cast<unsigned __int128>(stride) * height;
    if (total > std::numeric_limits<std::uint64_t>::max()) return fail("Input size overflow");
    if (!data || stride < row || total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        data_len < static_cast<std::uint64_t>(total))
        return fail("Invalid export frame buffer");

    // Tightly packed rows are encoded where they lie.
    const std::size_t frame_bytes = static_cast<std::size_t>(row * height);
    std::span<const std::uint8_t> pixels(data, frame_bytes);
    if (stride != row) {
        encoder->packed.resize(frame_bytes);
        for (std::uint64_t y = 0; y < height; ++y)
            std::memcpy(encoder->packed.data() + y * row, data + y * stride, static_cast<std::size_t>(row));
        pixels = encoder->packed;
    }

    Result<std::vector<std::uint8_t>> packet = [&]() -> Result<std::vector<std::uint8_t>> {
        if (!notch)
            return fqc::packets::encode_blocks(encoder->code, pixels, encoder->meta.width, encoder->meta.height,
                                               encoder->meta.alpha_depth != 0);
        std::vector<std::uint16_t>& samples = encoder->samples;
        samples.resize(pixels.size() / 2);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(samples.data(), pixels.data(), samples.size() * 2);
        } else {
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<std::uint16_t>(pixels[2 * i] | (pixels[2 * i + 1] << 8));
        }
        return fqc::encode_notch(samples, encoder->meta.width, encoder->meta.height);
    }();
    if (!packet) return std::unexpected(packet.error());
    if (!encoder->writer) return fail("Encoder already finalized");
    if (auto pushed = encoder->writer->push_sample(*packet); !pushed) return std::unexpected(pushed.error());
    return 1;
}

Result<int> finish(FqcExportEncoder* encoder, const char* audio) {
    if (!encoder) return fail("Missing export encoder");
    if (!encoder->writer) return fail("Encoder already finalized");
    fqc::mov::Writer writer = std::move(*encoder->writer);
    encoder->writer.reset();
    std::optional<std::filesystem::path> companion;
    if (audio) companion = std::filesystem::path(audio);
    if (auto done = std::move(writer).finish(companion); !done) return std::unexpected(done.error());
    encoder->finished = true;
    return 1;
}

}  // namespace

extern "C" FqcExportEncoder* fqc_export_encoder_create(const char* path, uint32_t code, const FqcInfo* info) {
    return guarded([&] { return create(path, code, info); }, static_cast<FqcExportEncoder*>(nullptr));
}

extern "C" int fqc_export_encoder_frame(FqcExportEncoder* encoder, const uint8_t* data, size_t data_len,
                                        size_t stride) {
    return guarded([&] { return frame(encoder, data, data_len, stride); }, 0);
}

extern "C" int fqc_export_encoder_finish(FqcExportEncoder* encoder, const char* audio) {
    return guarded([&] { return finish(encoder, audio); }, 0);
}

extern "C" void fqc_export_encoder_close(FqcExportEncoder* encoder) {
    if (!encoder) return;
    try {
        if (!encoder->finished) {
            encoder->writer.reset();  // closes the file before it is removed
            std::error_code ignored;
            std::filesystem::remove(encoder->path, ignored);
        }
    } catch (...) {
    }
    delete encoder;
}
