// The two stages of the LDR encoder on the GPU stand-in, timed apart over the raw RGBA frames
// of a file: the device's candidate (first pass and SIMD search) and the CPU refinement that
// finishes it, each per frame in milliseconds, with the CPU time the process spent in each.
//   astc_gpu_rate FRAMES.rgba WIDTH HEIGHT FOOTPRINT [ALPHA_DEPTH [OUT]]
//     -> "GPU_MS GPU_CPU_MS REFINE_MS REFINE_CPU_MS SEARCHED REFINED REPLACED": blocks per frame
//     that the SIMD search took, that the CPU refinement encoded, and that it replaced
// With OUT, every frame's candidate blocks and error records are written there, so two builds
// can be compared byte for byte.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/raw_frames.hpp"

#include "framequill_astc_refine/astc_refine.hpp"
#include "framequill_gpu/fqc_gpu.hpp"
#include "platform/gpu/gpu.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: astc_gpu_rate FRAMES.rgba WIDTH HEIGHT FOOTPRINT [ALPHA_DEPTH [OUT]]\n");
        return 2;
    }
    fqc::Metadata meta;
    meta.width = static_cast<std::uint32_t>(std::atoi(argv[2]));
    meta.height = static_cast<std::uint32_t>(std::atoi(argv[3]));
    meta.profile = std::atoi(argv[4]) == 6 ? fqc::Profile::astc6x6 : fqc::Profile::astc8x8;
    meta.alpha_depth = argc > 5 ? static_cast<std::uint32_t>(std::atoi(argv[5])) : 0;
    meta.fps_num = 30;
    meta.fps_den = 1;
    const std::size_t frame_bytes = std::size_t{meta.width} * meta.height * 4;

    const auto frames = fqbench::raw_frames(argv[1], frame_bytes);
    if (frames.empty()) {
        std::fprintf(stderr, "astc_gpu_rate: no whole frame in %s\n", argv[1]);
        return 1;
    }
    auto engine = fqc::FqcGpu::create(gpu::default_device());
    if (!engine) {
        std::fprintf(stderr, "astc_gpu_rate: %s\n", engine.error().message.c_str());
        return 1;
    }
    std::ofstream out;
    if (argc > 6) out.open(argv[6], std::ios::binary);

    double gpu_s = 0, gpu_cpu = 0, refine_s = 0, refine_cpu = 0;
    std::uint64_t searched = 0, evaluated = 0, replaced = 0;
    for (const auto& frame : frames) {
        auto start = std::chrono::steady_clock::now();
        double cpu = fqbench::cpu_seconds();
        auto candidate = engine->encode_astc_candidate(meta, frame);
        if (!candidate) {
            std::fprintf(stderr, "astc_gpu_rate: %s\n", candidate.error().message.c_str());
            return 1;
        }
        gpu_s += seconds_since(start);
        gpu_cpu += fqbench::cpu_seconds() - cpu;
        searched += candidate->gpu_refined;
        if (out.is_open()) {
            out.write(reinterpret_cast<const char*>(candidate->words.data()),
                      static_cast<std::streamsize>(candidate->words.size() * 4));
            out.write(reinterpret_cast<const char*>(candidate->errors.data()),
                      static_cast<std::streamsize>(candidate->errors.size() * sizeof(fqc::AstcBlockError)));
        }
        start = std::chrono::steady_clock::now();
        cpu = fqbench::cpu_seconds();
        auto counts = fqc::astc_refine::refine(meta, frame, candidate->words, candidate->errors);
        if (!counts) {
            std::fprintf(stderr, "astc_gpu_rate: %s\n", counts.error().message.c_str());
            return 1;
        }
        refine_s += seconds_since(start);
        refine_cpu += fqbench::cpu_seconds() - cpu;
        evaluated += counts->evaluated;
        replaced += counts->replaced;
    }
    const double n = double(frames.size());
    std::printf("%.1f %.1f %.1f %.1f %.0f %.0f %.0f\n", gpu_s * 1e3 / n, gpu_cpu * 1e3 / n, refine_s * 1e3 / n,
                refine_cpu * 1e3 / n, double(searched) / n, double(evaluated) / n, double(replaced) / n);
    return 0;
}
