#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "framequill_codec/error.hpp"
#include "framequill_codec/frame.hpp"
#include "framequill_codec/metadata.hpp"

namespace fqc {

// Every movie sample starts with a storage flag (1 FQZ4 container, 0 raw words) and three zero bytes.
inline constexpr std::size_t sample_header_size = 4;
inline constexpr std::uint8_t storage_raw = 0;
inline constexpr std::uint8_t storage_fqz4 = 1;
inline constexpr std::size_t fqz4_chunk_bytes = 262144;

inline std::array<std::uint8_t, sample_header_size> sample_header(bool compressed) {
    return {compressed ? storage_fqz4 : storage_raw, 0, 0, 0};
}

struct StoredPayload {
    std::vector<std::uint8_t> bytes;
    bool compressed = false;
};

// Only given packets that passed validate_packet.
StoredPayload pack_storage(const Metadata& meta, std::span<const std::uint32_t> words);
Result<Words> unpack_storage(const Metadata& meta, std::span<const std::uint8_t> payload, bool compressed);
// A raw payload of `length` bytes, which `fill` writes straight into the packet's words once
// the length has passed the size rules; the same checks and texts as unpack_storage.
Result<Words> unpack_raw_storage(const Metadata& meta, std::uint64_t length,
                                 const std::function<Status(std::span<std::uint8_t>)>& fill);

}  // namespace fqc
