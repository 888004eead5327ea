// Frames per second of astc-encoder alone, at its fastest preset on all cores, over the
// raw RGBA frames of a file: the yardstick the FQC worker's own rate is compared with.
//   astc_rate FRAMES.rgba WIDTH HEIGHT FOOTPRINT [hdr]   -> "FPS" (LDR: "FPS BYTES_PER_FRAME PSNR_DB")
// 8-bit RGBA frames, or 16-bit RGBA (little-endian) with "hdr" for 4x4 HDR blocks. The LDR
// PSNR is over RGB of the decoded blocks against the frames, measured after the timing.
#include <astcenc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_frames.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: astc_rate FRAMES.rgba WIDTH HEIGHT FOOTPRINT [hdr]\n");
        return 2;
    }
    const unsigned width = static_cast<unsigned>(std::atoi(argv[2]));
    const unsigned height = static_cast<unsigned>(std::atoi(argv[3]));
    const unsigned footprint = static_cast<unsigned>(std::atoi(argv[4]));
    const bool hdr = argc > 5 && std::string(argv[5]) == "hdr";
    const std::size_t frame_bytes = std::size_t{width} * height * (hdr ? 8 : 4);

    auto frames = fqbench::raw_frames(argv[1], frame_bytes);
    if (frames.empty()) {
        std::fprintf(stderr, "astc_rate: no whole frame in %s\n", argv[1]);
        return 1;
    }

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    astcenc_config config{};
    if (astcenc_config_init(hdr ? ASTCENC_PRF_HDR_RGB_LDR_A : ASTCENC_PRF_LDR, footprint, footprint, 1,
                            ASTCENC_PRE_FASTEST, 0, &config) != ASTCENC_SUCCESS)
        return 1;
    astcenc_context* context = nullptr;
    if (astcenc_context_alloc(&config, threads, &context) != ASTCENC_SUCCESS) return 1;

    // astc-encoder takes 16-bit input as half floats; the conversion is not part of the timing.
    std::vector<std::vector<std::uint16_t>> halves;
    if (hdr) {
        for (const auto& f : frames) {
            std::vector<std::uint16_t> h(f.size() / 2);
            for (std::size_t i = 0; i < h.size(); ++i) {
                const float v = static_cast<float>(f[2 * i] | (f[2 * i + 1] << 8)) / 65535.0f;
                const _Float16 half = static_cast<_Float16>(v);
                std::memcpy(&h[i], &half, 2);
            }
            halves.push_back(std::move(h));
        }
    }

    const std::size_t blocks = std::size_t{(width + footprint - 1) / footprint} * ((height + footprint - 1) / footprint);
    std::vector<std::uint8_t> out(blocks * 16);
    std::vector<std::vector<std::uint8_t>> kept;
    const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t f = 0; f < frames.size(); ++f) {
        void* slice = hdr ? static_cast<void*>(halves[f].data()) : static_cast<void*>(frames[f].data());
        astcenc_image image{width, height, 1, hdr ? ASTCENC_TYPE_F16 : ASTCENC_TYPE_U8, &slice};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] { astcenc_compress_image(context, &image, &swizzle, out.data(), out.size(), t); });
        for (auto& thread : pool) thread.join();
        astcenc_compress_reset(context);
        if (!hdr) kept.push_back(out);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double fps = static_cast<double>(frames.size()) / seconds;
    if (hdr) {
        astcenc_context_free(context);
        std::printf("%.3f\n", fps);
        return 0;
    }
    double sum = 0, count = 0;
    std::vector<std::uint8_t> decoded(frames[0].size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
        void* slice = decoded.data();
        astcenc_image image{width, height, 1, ASTCENC_TYPE_U8, &slice};
        if (astcenc_decompress_image(context, kept[f].data(), kept[f].size(), &image, &swizzle, 0) != ASTCENC_SUCCESS)
            return 1;
        astcenc_decompress_reset(context);
        for (std::size_t i = 0; i < decoded.size(); ++i) {
            if (i % 4 == 3) continue;
            const double d = double(decoded[i]) - double(frames[f][i]);
            sum += d * d;
            ++count;
        }
    }
    astcenc_context_free(context);
    std::printf("%.3f %zu %.2f\n", fps, out.size(), sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * count / sum));
    return 0;
}
