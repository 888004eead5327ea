// Ends the region avx2_begin.hpp opened. Included once per region, so no include guard.
#ifdef FQ_LANES_AVX2
#ifdef __clang__
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
