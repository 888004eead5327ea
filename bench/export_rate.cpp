// The export encoders of the Hap family, DXV 3 and NotchLC alone over the decoded frames of a
// raw file: wall and CPU milliseconds per frame, on the whole pool or on one thread.
//   export_rate FRAMES WIDTH HEIGHT PROFILE [THREADS [OUT]]
//     PROFILE: hap hap-alpha hap-q hap-q-alpha dxv dxv-alpha (FRAMES is rgba) or notchlc (rgba64le)
//     THREADS: 0 (the default) for the whole pool
//     -> "WALL_MS CPU_MS" per frame
// With OUT, every packet is written there back to back, so two builds can be compared byte for
// byte. FQ_LANES=base runs the baseline build of the kernels on a processor with AVX2.
#include <tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bench/cpu_time.hpp"
#include "bench/raw_frames.hpp"

#include "framequill_export/block_lanes.hpp"
#include "framequill_export/packets.hpp"
#include "framequill_notch_packet/notch_encoder.hpp"
#include "framequill_notch_packet/notch_lanes.hpp"

namespace {

struct Profile {
    std::string_view name, fourcc;
    bool alpha;
};

constexpr Profile profiles[] = {{"hap", "Hap1", false},  {"hap-alpha", "Hap5", true}, {"hap-q", "HapY", false},
                                {"hap-q-alpha", "HapM", true}, {"dxv", "DXD3", false},    {"dxv-alpha", "DXD3", true},
                                {"notchlc", "nclc", false}};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: export_rate FRAMES WIDTH HEIGHT PROFILE [THREADS [OUT]]\n");
        return 2;
    }
    const auto width = static_cast<std::uint32_t>(std::atoi(argv[2]));
    const auto height = static_cast<std::uint32_t>(std::atoi(argv[3]));
    const Profile* profile = nullptr;
    for (const Profile& p : profiles)
        if (p.name == argv[4]) profile = &p;
    if (!profile) {
        std::fprintf(stderr, "export_rate: unknown profile %s\n", argv[4]);
        return 2;
    }
    std::unique_ptr<tbb::global_control> threads;
    if (argc > 5 && std::atoi(argv[5]) > 0)
        threads = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                        static_cast<std::size_t>(std::atoi(argv[5])));
    std::optional<std::ofstream> out;
    if (argc > 6) out.emplace(argv[6], std::ios::binary);

    const bool notch = profile->fourcc == "nclc";
    const auto frames = fqbench::raw_frames(argv[1], std::size_t{width} * height * (notch ? 8 : 4));
    if (frames.empty()) {
        std::fprintf(stderr, "export_rate: no whole frame in %s\n", argv[1]);
        return 1;
    }
    std::vector<std::vector<std::uint16_t>> samples;
    if (notch)
        for (const auto& f : frames) {
            samples.emplace_back(f.size() / 2);
            std::memcpy(samples.back().data(), f.data(), f.size());
        }

    const char* build = std::getenv("FQ_LANES");
    const bool baseline = build && std::string_view(build) == "base";
    const fqc::packets::BlockKernels& kernels =
        baseline ? fqc::packets::base::block_kernels : fqc::packets::chosen_block_kernels();
    const fqc::notch::NotchKernels& notch_kernels =
        baseline ? fqc::notch::base::notch_kernels : fqc::notch::chosen_notch_kernels();
    const double cpu0 = fqbench::cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        auto packet = notch ? fqc::encode_notch_with(notch_kernels, samples[i], width, height)
                            : fqc::packets::encode_blocks_with(kernels, profile->fourcc, frames[i], width, height, profile->alpha);
        if (!packet) {
            std::fprintf(stderr, "export_rate: %s\n", packet.error().message.c_str());
            return 1;
        }
        if (out) out->write(reinterpret_cast<const char*>(packet->data()), static_cast<std::streamsize>(packet->size()));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = fqbench::cpu_seconds() - cpu0;
    const double n = static_cast<double>(frames.size());
    std::printf("%.2f %.2f\n", 1000.0 * wall / n, 1000.0 * cpu / n);
    return 0;
}
