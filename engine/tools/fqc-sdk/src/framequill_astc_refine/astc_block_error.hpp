#pragma once

#include <type_traits>

namespace fqc {

// The GPU encoder's verdict on one LDR block, written in raster block order. Errors are in
// 8-bit units with channel weights 1, 1, 1, 2 for R, G, B, A, averaged over texels * 5.
struct AstcBlockError {
    float error = 0;        // weighted squared error of the candidate block
    float alpha_error = 0;  // largest absolute alpha difference of any texel
    float line_error = 0;   // squared distance of the texels' RGB from the fitted endpoint line
    float variance = 0;     // variance of the texels' RGB, summed over R, G, B
};

// GPU buffers hold these as four packed floats.
static_assert(sizeof(AstcBlockError) == 16 && std::is_standard_layout_v<AstcBlockError>);

}  // namespace fqc
