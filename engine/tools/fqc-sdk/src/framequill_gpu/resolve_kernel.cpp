#include <algorithm>
#include <mutex>

#include "framequill_gpu/fqc_gpu.hpp"
#include "platform/gpu/kernel.hpp"

namespace fqc {
// texture 0 in (sampled), texture 1 out; one thread per output pixel.
void resolve_kernel(gpu::Invocation& inv) {
    const gpu::TextureView in = inv.texture(0);
    const gpu::TextureView out = inv.texture(1);
    const gpu::Sampler nearest{gpu::Filter::Nearest, gpu::Coordinates::Pixel};
    // A row of the group at a time, in runs of a SIMD group's width (see fqc_hdr_merge).
    const gpu::uint3 size = inv.threads_in_threadgroup();
    const gpu::uint3 origin = inv.thread_position_in_grid({0, 0, 0});
    if (origin.x >= out.width()) return;
    const std::uint32_t columns = std::min(size.x, out.width() - origin.x);
    gpu::Lanes<gpu::float4> c;
    for (std::uint32_t z = 0; z < size.z; ++z)
        for (std::uint32_t ly = 0; ly < size.y; ++ly) {
            const std::uint32_t y = origin.y + ly;
            if (y >= out.height()) break;
            for (std::uint32_t lx = 0; lx < columns; lx += gpu::simd_width) {
                const std::uint32_t x0 = origin.x + lx, n = std::min(gpu::simd_width, columns - lx);
                if (y < in.height() && x0 < in.width() && n <= in.width() - x0) {
                    in.read_row(x0, y, n, c);
                } else {
                    for (std::uint32_t i = 0; i < n; ++i)
                        c[i] = in.sample(nearest, static_cast<float>(x0 + i) + 0.5f, static_cast<float>(y) + 0.5f);
                }
                out.write_row(c, x0, y, n);
            }
        }
}

void register_resolve_program() {
    static std::once_flag once;
    std::call_once(once, [] { gpu::register_program("fqc_resolve", {gpu::KernelDef("fqc_resolve", resolve_kernel)}); });
}

}  // namespace fqc
