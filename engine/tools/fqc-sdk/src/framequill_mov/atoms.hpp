#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "framequill_codec/error.hpp"
#include "framequill_mov/file.hpp"

namespace fqc::mov {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One atom of a box list; both views point into the parsed range.
struct Box {
    std::string_view type;
    ByteView payload;
};

// A byte range [start, end) of the file.
struct FileRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct TopLevel {
    Bytes moov;
    std::vector<FileRange> mdat;
};

inline constexpr std::uint64_t max_moov_payload = 268435456;

// A box's header size and whole size, from its size field: 32 bits, 1 for a 64-bit size
// after the type, or 0 for a box that runs to the end of its range.
struct BoxExtent {
    std::uint64_t header_size = 0;
    std::uint64_t size = 0;
};
enum class BoxExtentFault { short_size, bounds };
// `head` starts at the box and holds at least 8 bytes, and its first 16 where there are that
// many; `left` is what remains of the range from the box on.
std::expected<BoxExtent, BoxExtentFault> box_extent(ByteView head, std::uint64_t left);

Bytes atom(std::string_view type, ByteView payload);
Bytes words(std::initializer_list<std::uint32_t> values);
// The first 32 bytes of an mvhd payload: version 1, zero times, timescale 1000, duration.
Bytes time_header(std::uint64_t duration_ms);

// Box list of a range; sizes are 32-bit only.
Result<std::vector<Box>> atoms(ByteView range);
// Payload of the one atom of this type in the range's box list.
Result<ByteView> child(ByteView range, std::string_view type);
// Top-level atoms of a whole file: the moov payload and every mdat payload range.
Result<TopLevel> read_boxes(const File& file);

void put16(Bytes& out, std::uint16_t value);
void put32(Bytes& out, std::uint32_t value);
void put64(Bytes& out, std::uint64_t value);
void append(Bytes& out, ByteView bytes);
void set32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value);
void set64(std::span<std::uint8_t> out, std::size_t at, std::uint64_t value);

// Big-endian fields; the caller has checked that the field lies inside the view.
std::uint16_t get16(ByteView in, std::size_t at);
std::uint32_t get32(ByteView in, std::size_t at);
std::uint64_t get64(ByteView in, std::size_t at);

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace fqc::mov
