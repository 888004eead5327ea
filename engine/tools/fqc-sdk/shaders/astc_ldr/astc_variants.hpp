#pragma once

// Both builds of the kernels, by name, for the code that chooses between them and for tests
// that hold them to the same bits. Only baseline translation units include this.

#include "shaders/astc_ldr/astc_search.hpp"

namespace fqc::astc_program {

namespace avx2 {
void fqc_astc_encode(gpu::Invocation& inv);
void fqc_astc_refine(gpu::Invocation& inv);
void first_pass(const LaneTexels& tex, FirstPass* out);
SearchResult refine_block(const BlockTexels& tex, const gpu::float4 seeds[4], std::uint32_t first_error,
                          float first_alpha);
}  // namespace avx2

// Whether this processor runs the AVX2 build; the program registers that one when it does.
bool avx2_kernels();

}  // namespace fqc::astc_program
