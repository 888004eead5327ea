// Frames per second of the media extension on an FQC movie: the bundle loaded as the media
// frameworks load it, every sample decoded into a pixel buffer through decode_frame, as the
// system player asks for it.
//   extension_rate MOVIE.mov [PASSES]
// Prints "<fps> <frames decoded>" on one line.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framequill_codec/metadata.hpp"
#include "framequill_mov/reader.hpp"
#include "platform/macos/property_list.hpp"
#include "platform/mediaext/video_decoder.hpp"

namespace {

mediaext::VideoDecoderExtension* load_extension(const std::filesystem::path& bundle) {
    const auto info = macos::bundle_info(bundle);
    const auto executable = bundle / "Contents" / "MacOS" / info.value("CFBundleExecutable", "");
    void* library = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto entry =
        reinterpret_cast<mediaext::VideoDecoderExtensionEntry>(dlsym(library, mediaext::kVideoDecoderExtensionEntry));
    return entry ? entry() : nullptr;
}

mediaext::Data big_endian(std::initializer_list<std::uint32_t> words) {
    mediaext::Data out;
    for (std::uint32_t word : words)
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: extension_rate MOVIE.mov [PASSES]\n");
        return 2;
    }
    const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    auto reader = fqc::mov::Reader::open(argv[1]);
    if (!reader) {
        std::fprintf(stderr, "%s\n", reader.error().message.c_str());
        return 1;
    }
    const fqc::Metadata& meta = reader->meta();
    std::vector<std::vector<std::uint8_t>> samples;
    std::ifstream file(argv[1], std::ios::binary);
    for (const fqc::mov::Sample& entry : reader->samples()) {
        std::vector<std::uint8_t> sample(entry.size);
        file.seekg(static_cast<std::streamoff>(entry.offset));
        file.read(reinterpret_cast<char*>(sample.data()), static_cast<std::streamsize>(sample.size()));
        samples.push_back(std::move(sample));
    }

    mediaext::VideoDecoderExtension* extension = load_extension(FQCVD_BUNDLE_PATH);
    if (!extension) {
        std::fprintf(stderr, "cannot load the extension bundle %s\n", FQCVD_BUNDLE_PATH);
        return 1;
    }
    const std::string_view code = fqc::sample_entry_code(meta.profile);
    std::uint32_t codec = 0;
    for (char c : code) codec = codec << 8 | static_cast<std::uint8_t>(c);
    auto format = std::make_shared<mediaext::FormatDescription>();
    format->media_subtype = codec;
    format->width = static_cast<std::int32_t>(meta.width);
    format->height = static_cast<std::int32_t>(meta.height);
    format->extensions[mediaext::kSampleDescriptionExtensionAtomsKey] =
        mediaext::Properties{{"fqcf", big_endian({1, meta.alpha_depth, meta.transfer, meta.primaries})}};
    std::optional<mediaext::Error> error;
    const auto decoder = extension->video_decoder(codec, format, {}, std::make_shared<mediaext::PixelBufferManager>(),
                                                  &error);
    if (!decoder) {
        std::fprintf(stderr, "%s\n", error ? error->localized_description().c_str() : "no decoder");
        return 1;
    }

    std::vector<mediaext::SampleBuffer> buffers;
    for (auto& sample : samples)
        buffers.push_back({format, std::make_shared<mediaext::MemoryBlockBuffer>(std::move(sample)), 1});
    std::uint64_t decoded = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < passes; ++pass)
        for (const mediaext::SampleBuffer& sample : buffers) {
            bool ok = false;
            decoder->decode_frame(sample, {}, [&](std::shared_ptr<mediaext::PixelBuffer> image, mediaext::DecodeStatus,
                                                  std::optional<mediaext::Error> failure) {
                ok = image != nullptr;
                if (failure) std::fprintf(stderr, "%s\n", failure->localized_description().c_str());
            });
            if (!ok) return 1;
            ++decoded;
        }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.2f %llu\n", static_cast<double>(decoded) / seconds, static_cast<unsigned long long>(decoded));
    return 0;
}
