#include <mutex>

#include "fqc_video_decoder.hpp"
#include "kernel.hpp"

namespace fqcvd {
namespace {

// Texture 0 is the SDK's, sampled at texel centres so compressed formats give their decoded
// texels; texture 1 is the output buffer's. Same size: no scaling, no colour conversion.
void resolve(gpu::Invocation& inv) {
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

const char* const kResolveSource = "#pragma program fqc_video_decoder_resolve\n";

void register_resolve_program() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpu::register_program("fqc_video_decoder_resolve", {gpu::KernelDef("resolve", resolve)});
    });
}

}  // namespace fqcvd
