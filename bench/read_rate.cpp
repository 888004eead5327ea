// Frames per second of reading a movie's first video track through the media layer, as the
// workers' sources read it: every picture decoded and converted into one pixel format.
//   read_rate MOVIE [FOURCC]      (FOURCC: BGRA, the default, or l64r, v210, 420v, ...)
// Prints "<fps> <frames read> <CPU ms per frame>" on one line.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/cpu_time.hpp"
#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || (argc > 2 && std::string(argv[2]).size() != 4)) {
        std::fprintf(stderr, "usage: read_rate MOVIE [FOURCC]\n");
        return 2;
    }
    const std::string code = argc > 2 ? argv[2] : "BGRA";
    // The first character in the high byte, as the layer keeps four-character codes.
    av::FourCC format = 0;
    for (const char c : code) format = (format << 8) | static_cast<unsigned char>(c);
    auto asset = av::Asset::open(argv[1]);
    const auto videos = asset->tracks(av::MediaType::video);
    if (videos.empty()) {
        std::fprintf(stderr, "no video track\n");
        return 1;
    }
    auto output = std::make_shared<av::TrackOutput>(*videos.front(), av::VideoOutputSettings{format});
    output->set_always_copies_sample_data(false);
    auto reader = av::AssetReader::create(asset);
    if (!reader || !(*reader)->can_add_output(*output)) {
        std::fprintf(stderr, "cannot read the movie as %s\n", code.c_str());
        return 1;
    }
    (*reader)->add_output(output);
    const double cpu_start = fqbench::cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!(*reader)->start_reading()) {
        std::fprintf(stderr, "cannot start reading\n");
        return 1;
    }
    unsigned long long frames = 0;
    while (output->copy_next_sample_buffer()) ++frames;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if ((*reader)->status() != av::ReaderStatus::completed) {
        const auto& error = (*reader)->error();
        std::fprintf(stderr, "%s\n", error ? error->description.c_str() : "reading failed");
        return 1;
    }
    std::printf("%.2f %llu %.2f\n", double(frames) / seconds, frames,
                (fqbench::cpu_seconds() - cpu_start) * 1000 / double(frames ? frames : 1));
    return 0;
}
