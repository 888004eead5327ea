#include <algorithm>
#include <string>

#include "framequill_mov/atoms.hpp"
#include "metal_engine/dxv_mov/dxv_mov.hpp"
#include "framequill_bytes/byte_order.hpp"

namespace fqc::mov {

namespace {

Result<std::uint64_t> read_be(ByteView bytes, std::uint64_t offset, int width) {
    if (offset > bytes.size() || bytes.size() - offset < static_cast<std::uint64_t>(width))
        return fail("truncated MOV field");
    if (width == 2) return load_be16(bytes, offset);
    if (width == 4) return load_be32(bytes, offset);
    return load_be64(bytes, offset);
}

FourCc type_at(ByteView bytes, std::size_t offset) {
    return {static_cast<char>(bytes[offset]), static_cast<char>(bytes[offset + 1]),
            static_cast<char>(bytes[offset + 2]), static_cast<char>(bytes[offset + 3])};
}

}  // namespace

Error table_check(int check) {
    return Error{"Unsupported or invalid native MOV table (check " + std::to_string(check) + ")"};
}

Result<std::uint16_t> u16be(ByteView bytes, std::uint64_t offset) {
    auto v = read_be(bytes, offset, 2);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint16_t>(*v);
}
Result<std::uint32_t> u32be(ByteView bytes, std::uint64_t offset) {
    auto v = read_be(bytes, offset, 4);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
}
Result<std::uint64_t> u64be(ByteView bytes, std::uint64_t offset) { return read_be(bytes, offset, 8); }

Result<std::vector<Atom>> atom_list(ByteView bytes) {
    std::vector<Atom> list;
    std::uint64_t at = 0;
    const std::uint64_t end = bytes.size();
    while (end - at >= 4) {
        const std::uint64_t left = end - at;
        if (left < 8) return fail("truncated MOV atom");
        const ByteView here = bytes.subspan(at);
        const auto extent = box_extent(here, left);
        if (!extent) {
            if (extent.error() == BoxExtentFault::short_size) return fail("truncated MOV field");
            return std::unexpected(table_check(68));
        }
        list.push_back({type_at(here, 4), here.subspan(extent->header_size, extent->size - extent->header_size)});
        at += extent->size;
    }
    if (at != end) return fail("truncated MOV field");
    return list;
}

Result<ByteView> child(ByteView bytes, const FourCc& type) {
    auto list = atom_list(bytes);
    if (!list) return std::unexpected(list.error());
    const Atom* found = nullptr;
    for (const Atom& a : *list) {
        if (a.type != type) continue;
        if (found) return std::unexpected(table_check(76));
        found = &a;
    }
    if (!found) return std::unexpected(table_check(76));
    return found->payload;
}

Result<std::optional<ByteView>> optional(ByteView bytes, const FourCc& type) {
    auto list = atom_list(bytes);
    if (!list) return std::unexpected(list.error());
    std::optional<ByteView> found;
    for (const Atom& a : *list) {
        if (a.type != type) continue;
        if (found) return std::unexpected(table_check(81));
        found = a.payload;
    }
    return found;
}

Result<std::uint32_t> table(ByteView bytes, std::uint64_t entry_size) {
    if (bytes.size() < 8) return fail("truncated MOV field");
    if (*u32be(bytes, 0) != 0) return std::unexpected(table_check(85));
    const std::uint32_t count = *u32be(bytes, 4);
    if (count > (bytes.size() - 8) / entry_size) return std::unexpected(table_check(87));
    return count;
}

}  // namespace fqc::mov
