#include <mutex>

#include "framequill_gpu/fqc_gpu.hpp"
#include "platform/gpu/kernel.hpp"

namespace fqc {
// texture 0 in (sampled), texture 1 out; one thread per output pixel.
void resolve_kernel(gpu::Invocation& inv) {
    const gpu::TextureView in = inv.texture(0);
    const gpu::TextureView out = inv.texture(1);
    gpu::Lanes<gpu::float4> c;
    inv.for_each_row_run(out.width(), out.height(), [&](std::uint32_t x0, std::uint32_t y, std::uint32_t n) {
        in.sample_centres(x0, y, n, c);
        out.write_row(c, x0, y, n);
    });
}

void register_resolve_program() {
    static std::once_flag once;
    std::call_once(once, [] { gpu::register_program("fqc_resolve", {gpu::KernelDef("fqc_resolve", resolve_kernel)}); });
}

}  // namespace fqc
