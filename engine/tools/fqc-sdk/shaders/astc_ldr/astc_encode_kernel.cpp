#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "shaders/astc_ldr/astc_block.hpp"
#include "shaders/astc_ldr/astc_program.hpp"
#include "shaders/astc_ldr/astc_search.hpp"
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

bool marked(const AstcBlockError& record, std::uint32_t error, std::uint32_t count) {
    const float limit = std::min(16.0f, std::max(1.0f, record.variance * 0.2f));
    return record.line_error <= limit && float(error) <= float(count) * 320.0f &&
           (float(error) > float(count) * 20.0f || record.alpha_error > 4.0f);
}

namespace {

// buffer 0 frame, 1 blocks, 2 block errors, 3 AstcParams, 4 selected list (block index and
// first-pass error sum per slot), 5 selected count, 6 seeds; one thread per block.
void fqc_astc_encode(gpu::Invocation& inv) {
    const auto frame = inv.buffer<const std::uint32_t>(0);
    const auto blocks = inv.buffer<std::uint32_t>(1);
    const auto errors = inv.buffer<AstcBlockError>(2);
    const AstcParams p = inv.params<AstcParams>(3);
    const auto selected = inv.buffer<std::uint32_t>(4);
    const auto count = inv.buffer<std::uint32_t>(5);
    const auto seeds = inv.buffer<gpu::float4>(6);
    if ((p.block != 6 && p.block != 8) || p.block != inv.constant_uint(0) || p.width == 0 || p.height == 0) {
        inv.fail("ASTC search needs a footprint of 6 or 8 and a frame");
        return;
    }
    const std::uint64_t m = std::uint64_t{(p.width + p.block - 1) / p.block} * ((p.height + p.block - 1) / p.block);
    // The group's threads run 32 at a time, one block per lane; lanes past the grid or the
    // group repeat a live lane's block and are dropped.
    thread_local LaneTexels tex;
    FirstPass out[lanes];
    const std::uint32_t threads = inv.thread_count();
    const std::uint64_t first = inv.thread_position_in_grid({0, 0, 0}).x;
    for (std::uint32_t from = 0; from < threads; from += lanes) {
        if (first + from >= m) break;
        const std::uint32_t live = static_cast<std::uint32_t>(std::min<std::uint64_t>({lanes, threads - from, m - first - from}));
        std::uint32_t index[lanes];
        for (std::uint32_t l = 0; l < lanes; ++l) index[l] = static_cast<std::uint32_t>(first + from + (l < live ? l : 0));
        gather_lanes(tex, frame, p, index);
        first_pass(tex, out);
        for (std::uint32_t l = 0; l < live; ++l) {
            const FirstPass& r = out[l];
            const std::uint64_t block = index[l];
            for (int k = 0; k < 4; ++k) blocks[block * 4 + k] = r.words[k];
            errors[block] = r.record;
            if (r.marked) {
                const std::uint32_t slot = gpu::atomic_fetch_add_relaxed(count[0], 1u);
                // The exact error sum travels with the block: the normalised float in the
                // record does not always round-trip to it.
                selected[std::uint64_t{slot} * 2] = index[l];
                selected[std::uint64_t{slot} * 2 + 1] = r.error;
                for (int k = 0; k < 4; ++k) seeds[std::uint64_t{slot} * 4 + k] = r.seeds[k];
            }
        }
    }
}

// buffer 0 selected count, 1 three threadgroup counts; one thread.
void fqc_astc_dispatch(gpu::Invocation& inv) {
    const auto count = inv.buffer<std::uint32_t>(0);
    const auto args = inv.buffer<std::uint32_t>(1);
    args[0] = gpu::atomic_load_relaxed(count[0]);
    args[1] = 1;
    args[2] = 1;
}

}  // namespace

void register_program() {
    static std::once_flag once;
    std::call_once(once, [] {
        gpu::register_program("fqc_astc", {gpu::KernelDef("fqc_astc_encode", fqc_astc_encode, 1024, {0}),
                                           gpu::KernelDef("fqc_astc_dispatch", fqc_astc_dispatch, 1),
                                           gpu::KernelDef("fqc_astc_refine", fqc_astc_refine, refine_group_threads, {0})});
    });
}

}  // namespace fqc::astc_program
