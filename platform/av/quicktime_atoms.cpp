#include "platform/av/quicktime_atoms.hpp"

#include <cstring>
#include <fstream>
#include <string>

namespace av::detail {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

struct AtomView {
    std::string type;
    const std::uint8_t* payload = nullptr;
    std::size_t size = 0;
};

// The atoms of a span, each bounded by the span; a malformed size ends the walk.
std::vector<AtomView> atoms_in(const std::uint8_t* data, std::size_t size) {
    std::vector<AtomView> out;
    std::size_t at = 0;
    while (size - at >= 8) {
        std::uint64_t length = be32(data + at);
        std::size_t header = 8;
        if (length == 1) {
            if (size - at < 16) break;
            length = std::uint64_t(be32(data + at + 8)) << 32 | be32(data + at + 12);
            header = 16;
        } else if (length == 0) {
            length = size - at;
        }
        if (length < header || length > size - at) break;
        out.push_back(AtomView{std::string(reinterpret_cast<const char*>(data + at + 4), 4), data + at + header,
                               std::size_t(length - header)});
        at += std::size_t(length);
    }
    return out;
}

const AtomView* child(const std::vector<AtomView>& atoms, const char* type) {
    for (const auto& a : atoms) {
        if (a.type == type) return &a;
    }
    return nullptr;
}

// The movie atom's payload, read from the file within a sane bound.
std::vector<std::uint8_t> read_movie_atom(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::uint64_t at = 0;
    constexpr std::uint64_t limit = 256u << 20;
    for (int guard = 0; guard < 4096 && in; ++guard) {
        std::uint8_t header[16];
        in.seekg(std::streamoff(at));
        if (!in.read(reinterpret_cast<char*>(header), 8)) return {};
        std::uint64_t length = be32(header);
        std::uint64_t header_size = 8;
        if (length == 1) {
            if (!in.read(reinterpret_cast<char*>(header + 8), 8)) return {};
            length = std::uint64_t(be32(header + 8)) << 32 | be32(header + 12);
            header_size = 16;
        }
        if (length != 0 && length < header_size) return {};
        if (std::memcmp(header + 4, "moov", 4) == 0) {
            if (length == 0 || length - header_size > limit) return {};
            std::vector<std::uint8_t> payload(std::size_t(length - header_size));
            if (!in.read(reinterpret_cast<char*>(payload.data()), std::streamsize(payload.size()))) return {};
            return payload;
        }
        if (length == 0) return {};
        at += length;
    }
    return {};
}

// The colour of a 'colr' atom of type nclc or nclx; nothing for other types or a short atom.
std::optional<ColourAtom> colour_atom(const AtomView& colr) {
    if (colr.size < 10) return std::nullopt;
    const std::uint8_t* p = colr.payload;
    if (std::memcmp(p, "nclc", 4) != 0 && std::memcmp(p, "nclx", 4) != 0) return std::nullopt;
    auto u16 = [&](std::size_t at) { return int(p[at]) << 8 | int(p[at + 1]); };
    std::optional<bool> full_range;
    if (std::memcmp(p, "nclx", 4) == 0 && colr.size >= 11) full_range = (p[10] & 0x80) != 0;
    return ColourAtom{u16(4), u16(6), u16(8), full_range};
}

}  // namespace

std::map<std::int32_t, TrackAtoms> track_atoms(const std::filesystem::path& path) {
    std::map<std::int32_t, TrackAtoms> out;
    const std::vector<std::uint8_t> moov = read_movie_atom(path);
    for (const AtomView& trak : atoms_in(moov.data(), moov.size())) {
        if (trak.type != "trak") continue;
        const auto in_trak = atoms_in(trak.payload, trak.size);
        const AtomView* tkhd = child(in_trak, "tkhd");
        if (!tkhd || tkhd->size < 4) continue;
        const std::size_t id_at = tkhd->payload[0] == 1 ? 20 : 12;
        if (tkhd->size < id_at + 4) continue;
        const auto track_id = std::int32_t(be32(tkhd->payload + id_at));
        out[track_id].has_edit_list = child(in_trak, "edts") != nullptr;
        const AtomView* mdia = child(in_trak, "mdia");
        const auto in_mdia = mdia ? atoms_in(mdia->payload, mdia->size) : std::vector<AtomView>{};
        const AtomView* minf = child(in_mdia, "minf");
        const auto in_minf = minf ? atoms_in(minf->payload, minf->size) : std::vector<AtomView>{};
        const AtomView* stbl = child(in_minf, "stbl");
        const auto in_stbl = stbl ? atoms_in(stbl->payload, stbl->size) : std::vector<AtomView>{};
        const AtomView* stsd = child(in_stbl, "stsd");
        if (!stsd || stsd->size < 8) continue;
        const auto entries = atoms_in(stsd->payload + 8, stsd->size - 8);
        // A visual sample entry's fixed part is 78 bytes; its children follow.
        constexpr std::size_t visual_entry = 78;
        if (entries.empty() || entries.front().size < visual_entry) continue;
        AtomChildren children;
        for (const AtomView& a : atoms_in(entries.front().payload + visual_entry, entries.front().size - visual_entry)) {
            children.emplace(a.type, std::vector<std::uint8_t>(a.payload, a.payload + a.size));
            if (a.type == "colr" && !out[track_id].colour) out[track_id].colour = colour_atom(a);
        }
        out[track_id].sample_description = std::move(children);
    }
    return out;
}

}  // namespace av::detail
