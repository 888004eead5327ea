// One block alone goes through the lane kernels in every lane, so it gets the bytes it would
// get inside a frame.

#include "framequill_notch_packet/notch_blocks.hpp"
#include "framequill_notch_packet/notch_lanes.hpp"

namespace fqc::notch {

namespace {

void fill_lanes(const Area& area, lanes::Area& out) {
    for (int j = 0; j < 16; ++j)
        for (int l = 0; l < lanes::width; ++l) out[j][l] = area[j];
}

}  // namespace

LumaBlock code_luma_block(const Area& luma) {
    alignas(32) lanes::Area values;
    fill_lanes(luma, values);
    LumaBlock out[lanes::width];
    chosen_notch_kernels().luma(values, out);
    return out[0];
}

ChromaSubBlock code_chroma_subblock(const Area& cb, const Area& cr) {
    alignas(32) lanes::Area u, v;
    fill_lanes(cb, u);
    fill_lanes(cr, v);
    ChromaSubBlock out[lanes::width];
    chosen_notch_kernels().chroma(u, v, out);
    return out[0];
}

}  // namespace fqc::notch
