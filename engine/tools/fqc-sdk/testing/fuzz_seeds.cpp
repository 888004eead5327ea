// Seeds for the libFuzzer harnesses, made at run time: small movies from our own writers
// (FQC in every profile, Hap, DXV 3, NotchLC), plus any movies given on the command line
// (FFmpeg's), each cut into the inputs every harness expects.
//
//     fuzz_seeds OUTPUT_FOLDER [MOVIE ...]
//
// writes OUTPUT_FOLDER/<harness>/<name> for every harness.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "fqc.h"
#include "framequill_bytes/fourcc.hpp"
#include "framequill_mov/reader.hpp"
#include "metal_engine/dxv_mov/dxv_mov.hpp"
#include "native_source/native_source.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

fs::path out_root;

void seed(const char* harness, const std::string& name, const Bytes& bytes) {
    const fs::path folder = out_root / harness;
    fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes prefixed(std::initializer_list<std::uint8_t> prefix, const std::uint8_t* data, std::size_t size) {
    Bytes out(prefix);
    out.insert(out.end(), data, data + size);
    return out;
}

// A picture with edges, gradients and a varying alpha, so every block mode has work.
Bytes picture(std::uint32_t w, std::uint32_t h, bool wide, int frame) {
    Bytes out;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint32_t v[4] = {(x * 255 / w + frame * 40) & 255, y * 255 / h, ((x / 4 + y / 4) & 1) * 200 + 20,
                                        255 - x * 128 / w};
            for (std::uint32_t c : v) {
                if (wide) out.push_back(static_cast<std::uint8_t>(c));
                out.push_back(static_cast<std::uint8_t>(c));
            }
        }
    return out;
}

bool write_fqc(const fs::path& path, std::uint32_t profile, std::uint32_t alpha, std::uint32_t transfer) {
    const std::uint32_t w = 40, h = 24;
    FqcInfo info{.width = w, .height = h, .fps_num = 25, .fps_den = 1, .profile = profile, .alpha_depth = alpha,
                 .transfer = transfer, .primaries = 1, .frames = 0};
    FqcEncoder* encoder = fqc_encoder_create(path.c_str(), &info);
    if (!encoder) {
        std::fprintf(stderr, "fuzz_seeds: %s: %s\n", path.c_str(), fqc_last_error());
        return false;
    }
    const bool wide = profile == 3;
    bool ok = true;
    for (int f = 0; f < 2 && ok; ++f) {
        const Bytes frame = picture(w, h, wide, f);
        ok = fqc_encoder_frame(encoder, frame.data(), frame.size(), std::size_t{w} * (wide ? 8 : 4)) == 1;
    }
    ok = ok && fqc_encoder_finish(encoder) == 1;
    if (!ok) std::fprintf(stderr, "fuzz_seeds: %s: %s\n", path.c_str(), fqc_last_error());
    fqc_encoder_close(encoder);
    return ok;
}

bool write_export(const fs::path& path, std::uint32_t code) {
    const std::uint32_t w = 32, h = 16;
    const bool wide = code == fqc::fourcc("nclc");
    FqcInfo info{.width = w, .height = h, .fps_num = 25, .fps_den = 1, .profile = 0, .alpha_depth = wide ? 0u : 8u,
                 .transfer = 0, .primaries = 0, .frames = 0};
    FqcExportEncoder* encoder = fqc_export_encoder_create(path.c_str(), code, &info);
    if (!encoder) {
        std::fprintf(stderr, "fuzz_seeds: %s: %s\n", path.c_str(), fqc_last_error());
        return false;
    }
    bool ok = true;
    for (int f = 0; f < 2 && ok; ++f) {
        const Bytes frame = picture(w, h, wide, f);
        ok = fqc_export_encoder_frame(encoder, frame.data(), frame.size(), std::size_t{w} * (wide ? 8 : 4)) == 1;
    }
    ok = ok && fqc_export_encoder_finish(encoder, nullptr) == 1;
    if (!ok) std::fprintf(stderr, "fuzz_seeds: %s: %s\n", path.c_str(), fqc_last_error());
    fqc_export_encoder_close(encoder);
    return ok;
}

// The harnesses' three metadata bytes (testing/fuzz_metadata.hpp) for a stream.
Bytes metadata_prefix(const fqc::Metadata& meta) {
    const std::uint8_t profile = meta.profile == fqc::Profile::hdr4x4 ? 2 : static_cast<std::uint8_t>(meta.profile);
    const std::uint8_t alpha = meta.alpha_depth == 8 ? 1 : meta.alpha_depth == 10 ? 2 : 0;
    return {static_cast<std::uint8_t>(profile | alpha << 2 | meta.transfer << 4 | meta.primaries << 6),
            static_cast<std::uint8_t>(meta.width - 1), static_cast<std::uint8_t>(meta.height - 1)};
}

void fqc_seeds(const fs::path& movie, const std::string& name) {
    const Bytes file = read_file(movie);
    seed("fqc_movie_fuzz", name, file);
    seed("asset_fuzz", name, file);
    auto reader = fqc::mov::Reader::open(movie);
    if (!reader) return;
    const fqc::Metadata& meta = reader->meta();
    const Bytes prefix = metadata_prefix(meta);
    for (std::uint64_t i = 0; i < reader->frames(); ++i) {
        const fqc::mov::Sample& s = reader->samples()[i];
        if (s.offset + s.size > file.size() || s.size < 4) continue;
        const std::string frame = name + "-" + std::to_string(i);
        Bytes stored(prefix);
        stored.insert(stored.end(), file.begin() + s.offset + 3, file.begin() + s.offset + s.size);
        stored[3] = file[s.offset];  // the storage flag, in place of the header's zero byte
        seed("storage_fuzz", frame, stored);
        if (auto words = reader->packet(i)) {
            Bytes packet(prefix);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(words->data());
            packet.insert(packet.end(), bytes, bytes + words->size() * 4);
            seed(meta.profile == fqc::Profile::hdr4x4 ? "hdr_packet_fuzz" : "ldr_packet_fuzz", frame, packet);
        }
    }
    // The extension's format parsing: the sample entry's fqcf atom for this stream.
    const std::uint8_t subtype = meta.profile == fqc::Profile::astc8x8 ? 0 : meta.profile == fqc::Profile::astc6x6 ? 1 : 2;
    Bytes format{subtype, static_cast<std::uint8_t>(meta.width), 0, static_cast<std::uint8_t>(meta.height), 0, 0};
    for (std::uint32_t v : {1u, meta.alpha_depth, meta.transfer, meta.primaries})
        for (int shift = 24; shift >= 0; shift -= 8) format.push_back(static_cast<std::uint8_t>(v >> shift));
    seed("format_fuzz", name, format);
}

void foreign_seeds(const fs::path& movie, const std::string& name) {
    const Bytes file = read_file(movie);
    seed("sample_index_fuzz", name, file);
    seed("asset_fuzz", name, file);
    struct Family {
        std::span<const fqc::mov::FourCc> formats;
        std::uint8_t first_code;  // media_decoder_fuzz's index of the family's first code
    };
    const Family families[] = {{fqc::mov::kDxvFormats, 0}, {fqc::mov::kHapFormats, 2}, {fqc::mov::kNotchFormats, 7}};
    for (const Family& family : families) {
        auto index = fqc::mov::read_index_for_formats(movie, family.formats);
        if (!index) continue;
        for (std::size_t i = 0; i < index->entries.size() && i < 2; ++i) {
            const auto& e = index->entries[i];
            if (e.size == 0 || e.offset + e.size > file.size()) continue;
            const std::uint8_t* packet = file.data() + e.offset;
            const std::string frame = name + "-" + std::to_string(i);
            const auto w = static_cast<std::uint8_t>(index->width - 1), h = static_cast<std::uint8_t>(index->height - 1);
            seed("media_decoder_fuzz", frame, prefixed({family.first_code, w, h}, packet, e.size));
            if (family.first_code == 0) seed("dxv_packet_fuzz", frame, prefixed({w, h}, packet, e.size));
            if (family.first_code == 2) seed("hap_decode_fuzz", frame, prefixed({255}, packet, e.size));
            if (family.first_code == 7) seed("notchlc_unpack_fuzz", frame, Bytes(packet, packet + e.size));
        }
    }
}

// Copies of a movie whose colour codes no table holds: its colr atoms with reserved and
// out-of-range code points, and its ProRes frame headers naming matrix 99 and primaries 255.
std::vector<fs::path> colour_code_variants(const fs::path& movie) {
    const Bytes file = read_file(movie);
    const std::string text(file.begin(), file.end());
    struct Variant {
        const char* suffix;
        std::uint16_t colr[3];
        int header_primaries, header_matrix;
    };
    std::vector<fs::path> out;
    for (const Variant& v : {Variant{"reserved-colr", {3, 99, 0xffff}, -1, -1},
                             Variant{"unspecified-colr", {2, 2, 2}, -1, -1},
                             Variant{"reserved-header", {0, 0, 0}, 255, 99}}) {
        Bytes changed = file;
        bool touched = false;
        if (v.header_matrix < 0) {
            for (const char* type : {"colrnclc", "colrnclx"})
                for (std::size_t at = text.find(type); at != std::string::npos && at + 14 <= changed.size();
                     at = text.find(type, at + 1), touched = true)
                    for (std::size_t k = 0; k < 3; ++k) {
                        changed[at + 8 + 2 * k] = static_cast<std::uint8_t>(v.colr[k] >> 8);
                        changed[at + 9 + 2 * k] = static_cast<std::uint8_t>(v.colr[k]);
                    }
        } else {
            // A ProRes frame: "icpf", then the frame header, whose bytes 14 and 16 are the
            // primaries and the matrix.
            for (std::size_t at = text.find("icpf"); at != std::string::npos && at + 21 <= changed.size();
                 at = text.find("icpf", at + 1), touched = true) {
                changed[at + 18] = static_cast<std::uint8_t>(v.header_primaries);
                changed[at + 20] = static_cast<std::uint8_t>(v.header_matrix);
            }
        }
        if (!touched) continue;
        const fs::path variant = movie.parent_path() / (movie.stem().string() + "-" + v.suffix + ".mov");
        std::ofstream(variant, std::ios::binary).write(reinterpret_cast<const char*>(changed.data()), changed.size());
        out.push_back(variant);
    }
    return out;
}

void probe_seed(const fs::path& movie, const std::string& name) {
    if (auto probe = fqc::native_source::probe(movie.string())) {
        const std::string text = probe->dump();
        seed("stream_probe_fuzz", name, Bytes(text.begin(), text.end()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUTPUT_FOLDER [MOVIE ...]\n");
        return 2;
    }
    out_root = argv[1];
    const fs::path work = out_root / "movies";
    fs::create_directories(work);

    struct Fqc {
        const char* name;
        std::uint32_t profile, alpha, transfer;
    };
    for (const Fqc& f : {Fqc{"fqc-8x8.mov", 0, 0, 3}, Fqc{"fqc-6x6-alpha.mov", 1, 8, 2}, Fqc{"fqc-hdr.mov", 3, 0, 4},
                         Fqc{"fqc-hdr-alpha.mov", 3, 10, 3}}) {
        if (write_fqc(work / f.name, f.profile, f.alpha, f.transfer)) fqc_seeds(work / f.name, f.name);
    }
    for (const char* c : {"Hap1", "Hap5", "HapY", "HapM", "DXD3", "nclc"}) {
        const fs::path movie = work / (std::string(c) + ".mov");
        if (!write_export(movie, fqc::fourcc({c[0], c[1], c[2], c[3], 0}))) continue;
        foreign_seeds(movie, movie.filename().string());
        probe_seed(movie, movie.filename().string());
    }
    for (int i = 2; i < argc; ++i) {
        const fs::path movie = argv[i];
        const std::string name = "given-" + movie.filename().string();
        foreign_seeds(movie, name);
        probe_seed(movie, name);
    }
    // Every movie so far, and its copies with colour codes outside the tables.
    std::vector<fs::path> movies;
    for (const auto& entry : fs::directory_iterator(work)) movies.push_back(entry.path());
    for (int i = 2; i < argc; ++i) movies.emplace_back(argv[i]);
    for (const fs::path& movie : movies) {
        for (const fs::path& variant : colour_code_variants(movie)) {
            const fs::path copy = work / variant.filename();
            if (variant != copy) fs::rename(variant, copy);
            const std::string name = "colour-" + copy.filename().string();
            seed("fqc_movie_fuzz", name, read_file(copy));
            foreign_seeds(copy, name);
            probe_seed(copy, name);
        }
    }
    return 0;
}
