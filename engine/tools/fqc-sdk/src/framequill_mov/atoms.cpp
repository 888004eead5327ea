#include "framequill_mov/atoms.hpp"
#include "framequill_bytes/byte_order.hpp"

#include <algorithm>

namespace fqc::mov {

void put16(Bytes& out, std::uint16_t value) { append_be16(out, value); }

void put32(Bytes& out, std::uint32_t value) { append_be32(out, value); }

void put64(Bytes& out, std::uint64_t value) { append_be64(out, value); }

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void set32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) { store_be32(&out[at], value); }

void set64(std::span<std::uint8_t> out, std::size_t at, std::uint64_t value) { store_be64(&out[at], value); }

std::uint16_t get16(ByteView in, std::size_t at) { return load_be16(in, at); }

std::uint32_t get32(ByteView in, std::size_t at) { return load_be32(in, at); }

std::uint64_t get64(ByteView in, std::size_t at) { return load_be64(in, at); }

Bytes atom(std::string_view type, ByteView payload) {
    Bytes out;
    out.reserve(payload.size() + 8);
    // Every payload built here is bounded by the 256 MiB moov limit, far below 2^32.
    put32(out, static_cast<std::uint32_t>(payload.size() + 8));
    append(out, as_bytes(type.substr(0, 4)));
    append(out, payload);
    return out;
}

Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    out.reserve(values.size() * 4);
    for (const std::uint32_t v : values) put32(out, v);
    return out;
}

Bytes time_header(std::uint64_t duration_ms) {
    Bytes out;
    put32(out, 0x01000000);
    put64(out, 0);
    put64(out, 0);
    put32(out, 1000);
    put64(out, duration_ms);
    return out;
}

std::expected<BoxExtent, BoxExtentFault> box_extent(ByteView head, std::uint64_t left) {
    BoxExtent extent{8, get32(head, 0)};
    if (extent.size == 1) {
        if (head.size() < 16 || left < 16) return std::unexpected(BoxExtentFault::short_size);
        extent = {16, get64(head, 8)};
    } else if (extent.size == 0) {
        extent.size = left;
    }
    if (extent.size < extent.header_size || extent.size > left) return std::unexpected(BoxExtentFault::bounds);
    return extent;
}

Result<std::vector<Box>> atoms(ByteView range) {
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (at < range.size()) {
        const std::size_t left = range.size() - at;
        if (left < 4) return fail("Truncated MOV field");
        const std::uint32_t size = get32(range, at);
        if (size < 8 || size > left) return fail("Invalid MOV atom bounds");
        boxes.push_back(Box{as_text(range.subspan(at + 4, 4)), range.subspan(at + 8, size - 8)});
        at += size;
    }
    return boxes;
}

Result<ByteView> child(ByteView range, std::string_view type) {
    auto boxes = atoms(range);
    if (!boxes) return std::unexpected(boxes.error());
    const Box* found = nullptr;
    for (const Box& box : *boxes) {
        if (box.type != type) continue;
        if (found) return fail("Duplicate MOV atom");
        found = &box;
    }
    if (!found) return fail("Missing MOV atom");
    return found->payload;
}

Result<TopLevel> read_boxes(const File& file) {
    auto length = file.size();
    if (!length) return std::unexpected(length.error());
    TopLevel top;
    bool have_moov = false;
    std::uint64_t at = 0;
    while (at < *length) {
        const std::uint64_t left = *length - at;
        if (left < 8) return fail("Invalid MOV file bounds");
        std::uint8_t header[16];
        const auto head = std::span(header, static_cast<std::size_t>(std::min<std::uint64_t>(left, 16)));
        if (auto ok = file.read_at(at, head); !ok) return std::unexpected(ok.error());
        const auto extent = box_extent(head, left);
        if (!extent) return fail("Invalid MOV file bounds");
        const std::uint64_t size = extent->size;
        const std::uint64_t header_size = extent->header_size;
        const std::string_view type = as_text(ByteView(header + 4, 4));
        if (type == "mdat") {
            top.mdat.push_back(FileRange{at + header_size, at + size});
        } else if (type == "moov") {
            const std::uint64_t payload = size - header_size;
            if (have_moov || payload > max_moov_payload) return fail("Invalid MOV metadata size");
            top.moov.resize(static_cast<std::size_t>(payload));
            if (auto ok = file.read_at(at + header_size, top.moov); !ok) return std::unexpected(ok.error());
            have_moov = true;
        }
        at += size;
    }
    if (!have_moov) return fail("Not an FQC MOV (no moov)");
    return top;
}

}  // namespace fqc::mov
