#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#include "framequill_gpu/fqc_gpu.hpp"
#include "framequill_gpu/hdr_kernels.hpp"
#include "framequill_hdr/hdr.hpp"
#include "platform/gpu/kernel.hpp"

namespace fqc {
namespace {

// texture 0 the decoded colour blocks, texture 1 the RGBA 16-bit output, buffer 0 the packet
// header followed by its alpha plane, inline bytes 1 HdrParams; one thread per pixel.
void fqc_hdr_merge(gpu::Invocation& inv) {
    const gpu::TextureView colour = inv.texture(0);
    const gpu::TextureView out = inv.texture(1);
    const gpu::Span<const std::uint32_t> packet = inv.buffer<const std::uint32_t>(0);
    const HdrParams params = inv.params<HdrParams>(1);
    const std::uint32_t depth = params.alpha;
    const std::uint32_t mode = packet[1];
    // Depths outside 1..16 never pass packet validation; they read as opaque rather than
    // dividing by zero or shifting past a word.
    const bool coded = mode != hdr::alpha_opaque && depth >= 1 && depth <= 16;
    const std::uint32_t maxv = coded ? hdr::max_alpha_code(depth) : 1;
    // A run of a row at a time: the same per-pixel work as one thread each, in runs the
    // texture reads and writes without per-texel checks.
    gpu::Lanes<gpu::float4> c;
    inv.for_each_row_run(params.width, params.height, [&](std::uint32_t x0, std::uint32_t y, std::uint32_t n) {
        colour.sample_centres(x0, y, n, c);
        for (std::uint32_t i = 0; i < n; ++i) {
            c[i].x = std::clamp(c[i].x, 0.0f, 1.0f);
            c[i].y = std::clamp(c[i].y, 0.0f, 1.0f);
            c[i].z = std::clamp(c[i].z, 0.0f, 1.0f);
            c[i].w = 1.0f;
            if (coded) {
                std::uint32_t code = packet[2];
                if (mode == hdr::alpha_plane) {
                    // The plane starts right after the header words.
                    const std::uint64_t pixel = std::uint64_t{y} * params.width + x0 + i;
                    code = hdr::read_alpha_code(packet, 32 * hdr::header_words + pixel * depth, depth);
                }
                c[i].w = static_cast<float>(code) / static_cast<float>(maxv);
            }
        }
        out.write_row(c, x0, y, n);
    });
}

// texture 0 the decoded colour blocks, buffer 0 one word set to 1 when any texel is NaN or
// infinite (error blocks decode to NaN); one thread per pixel. Sampling would clamp such texels
// to 0 and show garbage as black.
void fqc_hdr_finite(gpu::Invocation& inv) {
    const gpu::TextureView colour = inv.texture(0);
    const gpu::Span<std::uint32_t> flag = inv.buffer<std::uint32_t>(0);
    gpu::Lanes<gpu::float4> c;
    inv.for_each_row_run(colour.width(), colour.height(), [&](std::uint32_t x0, std::uint32_t y, std::uint32_t n) {
        colour.read_row(x0, y, n, c);
        // An all-ones exponent is NaN or infinity; tested on the bits so the loop vectorises.
        const auto special = [](float v) -> std::uint32_t {
            return (std::bit_cast<std::uint32_t>(v) & 0x7F800000u) == 0x7F800000u;
        };
        std::uint32_t nonfinite = 0;
        for (std::uint32_t i = 0; i < n; ++i)
            nonfinite |= special(c[i].x) | special(c[i].y) | special(c[i].z) | special(c[i].w);
        if (nonfinite != 0) gpu::atomic_store_relaxed(flag[0], 1u);
    });
}

}  // namespace

void register_hdr_program() {
    static std::once_flag once;
    std::call_once(once, [] { gpu::register_program("fqc_hdr", {gpu::KernelDef("fqc_hdr_encode", hdr_encode_kernel),
                                          gpu::KernelDef("fqc_hdr_alpha", hdr_alpha_kernel),
                                          gpu::KernelDef("fqc_hdr_merge", fqc_hdr_merge),
                                          gpu::KernelDef("fqc_hdr_finite", fqc_hdr_finite)}); });
}

}  // namespace fqc
