#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "shaders/astc_ldr/astc_block.hpp"
#include "shaders/astc_ldr/astc_program.hpp"
#include "shaders/astc_ldr/astc_variants.hpp"
#include "platform/gpu/kernel.hpp"

namespace fqc::astc_program {

const std::string_view base_text =
    "#pragma program fqc_astc\n"
    "// constant footprint [[function_constant(0)]]; AstcParams; fit_endpoints, candidate, fit_grid, putbits,\n"
    "// mapping, reconstructed; kernel fqc_astc_encode\n"
    "// MODE_TABLE\n";
const std::string_view mode_table_text = "// AstcMode rgb_modes[6], rgba_modes[7]\n";
const std::string_view search_table_text =
    "// SearchMode search_rgb, search_rgba, direct_rgb, direct_rgba; search_btq, search_weight_unquant,\n"
    "// search_weight_quant, search_color_unquant, search_color_quant, search_integer_of_trits,\n"
    "// search_integer_of_quints, search_adj6, search_adj8, search_den6, search_den8\n";
const std::string_view search_text = "// search_ise; kernels fqc_astc_dispatch, fqc_astc_refine\n";

std::string program_text() {
    std::string text(base_text);
    const auto at = text.find(mode_table_marker);
    text.replace(at, mode_table_marker.size() + 1, mode_table_text);
    text += search_table_text;
    text += search_text;
    return text;
}

namespace {

// buffer 0 selected count, 1 three threadgroup counts; one thread.
void fqc_astc_dispatch(gpu::Invocation& inv) {
    const auto count = inv.buffer<std::uint32_t>(0);
    const auto args = inv.buffer<std::uint32_t>(1);
    args[0] = gpu::atomic_load_relaxed(count[0]);
    args[1] = 1;
    args[2] = 1;
}

}  // namespace

bool avx2_kernels() { return __builtin_cpu_supports("avx2"); }

void register_program() {
    static std::once_flag once;
    std::call_once(once, [] {
        const bool avx2 = avx2_kernels();
        gpu::register_program(
            "fqc_astc",
            {gpu::KernelDef("fqc_astc_encode", avx2 ? avx2::fqc_astc_encode : base::fqc_astc_encode, 1024, {0}),
             gpu::KernelDef("fqc_astc_dispatch", fqc_astc_dispatch, 1),
             gpu::KernelDef("fqc_astc_refine", avx2 ? avx2::fqc_astc_refine : base::fqc_astc_refine,
                            refine_group_threads, {0})});
    });
}

}  // namespace fqc::astc_program
