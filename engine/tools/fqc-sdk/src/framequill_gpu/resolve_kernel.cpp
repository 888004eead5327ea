#include <mutex>

#include "fqc_gpu.hpp"
#include "kernel.hpp"

namespace fqc {
namespace {

// texture 0 in (sampled), texture 1 out; one thread per output pixel.
void fqc_resolve(gpu::Invocation& inv) {
    const gpu::TextureView in = inv.texture(0);
    const gpu::TextureView out = inv.texture(1);
    const gpu::Sampler nearest{gpu::Filter::Nearest, gpu::Coordinates::Pixel};
    inv.for_each_thread([&](gpu::uint3 local) {
        const gpu::uint3 p = inv.thread_position_in_grid(local);
        if (p.x >= out.width() || p.y >= out.height()) return;
        out.write(in.sample(nearest, static_cast<float>(p.x) + 0.5f, static_cast<float>(p.y) + 0.5f), p.x, p.y);
    });
}

}  // namespace

void register_resolve_program() {
    static std::once_flag once;
    std::call_once(once, [] { gpu::register_program("fqc_resolve", {gpu::KernelDef("fqc_resolve", fqc_resolve)}); });
}

}  // namespace fqc
