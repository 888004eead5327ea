#pragma once

#include <cstddef>
#include <cstdint>

namespace fqc {

enum class Lz4Result {
    ok,
    invalid,        // the block breaks the format's rules
    short_output,   // a well-formed block that ends before the expected length
};

// Strict LZ4 block decoder: succeeds only when the block decodes to exactly dst_len bytes,
// never reads or writes outside the two buffers, and ends with a literal run.
Lz4Result lz4_decode_block(const std::uint8_t* src, std::size_t src_len, std::uint8_t* dst, std::size_t dst_len);

}  // namespace fqc
