// In the AVX2 build of a kernel source, raises the functions defined from here to
// avx2_end.hpp to AVX2. Code included before stays baseline, wherever the linker takes its
// copy of a library function from. Included once per region, so no include guard.
#ifdef FQ_LANES_AVX2
#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#endif
