#include "framequill_mov/mov_testing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "framequill_mov/writer.hpp"
#include "testing/fixtures.hpp"

namespace fqc::mov::testing {

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Metadata make_meta(Profile profile, std::uint32_t width, std::uint32_t height, std::uint32_t fps_num,
                   std::uint32_t fps_den) {
    Metadata meta;
    meta.width = width;
    meta.height = height;
    meta.fps_num = fps_num;
    meta.fps_den = fps_den;
    meta.profile = profile;
    meta.transfer = 3;
    meta.primaries = 1;
    return meta;
}

Words synthetic_packet(const Metadata& meta, std::uint32_t seed, bool compressible) {
    Words words;
    if (meta.profile == Profile::hdr4x4) {
        words = {0x34444846u /* "FHD4" */, 0, 0, 0};
    }
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::uint32_t i = 0; i < 4 * meta.blocks(); ++i) {
        if (compressible) {
            words.push_back(0x01020304u * (i % 4 + 1) + seed);
        } else {
            state = state * 1664525u + 1013904223u;
            words.push_back(state ^ i);
        }
    }
    return words;
}

bool profile_available(const Metadata& meta) {
    return validate_packet(meta, synthetic_packet(meta, 1)).has_value();
}

void write_movie(const std::filesystem::path& path, const Metadata& meta, const std::vector<Words>& packets,
                 const std::optional<std::filesystem::path>& companion) {
    auto writer = Writer::create(path, meta);
    ASSERT_TRUE(writer) << writer.error().message;
    for (const Words& packet : packets) {
        auto pushed = writer->push_packet(packet);
        ASSERT_TRUE(pushed) << pushed.error().message;
    }
    auto finished = std::move(*writer).finish(companion);
    ASSERT_TRUE(finished) << finished.error().message;
}

Children split(ByteView payload) {
    auto boxes = atoms(payload);
    if (!boxes) throw std::runtime_error(boxes.error().message);
    Children children;
    for (const Box& box : *boxes) children.emplace_back(std::string(box.type), Bytes(box.payload.begin(), box.payload.end()));
    return children;
}

Bytes join(const Children& children) {
    Bytes out;
    for (const auto& [type, payload] : children) append(out, atom(type, payload));
    return out;
}

namespace {

Bytes edit_at(ByteView payload, const std::vector<std::string>& path, std::size_t step,
              const std::function<void(Children&)>& edit) {
    Children children = split(payload);
    if (step == path.size()) {
        edit(children);
        return join(children);
    }
    for (auto& [type, body] : children) {
        if (type != path[step]) continue;
        body = edit_at(body, path, step + 1, edit);
        return join(children);
    }
    throw std::runtime_error("no atom " + path[step]);
}

}  // namespace

Bytes edit_children(ByteView payload, const std::vector<std::string>& path, const std::function<void(Children&)>& edit) {
    return edit_at(payload, path, 0, edit);
}

Bytes edit_payload(ByteView payload, const std::vector<std::string>& path, const std::function<void(Bytes&)>& edit) {
    std::vector<std::string> parent(path.begin(), path.end() - 1);
    return edit_children(payload, parent, [&](Children& children) {
        for (auto& [type, body] : children) {
            if (type != path.back()) continue;
            edit(body);
            return;
        }
        throw std::runtime_error("no atom " + path.back());
    });
}

Bytes find_payload(ByteView payload, const std::vector<std::string>& path) {
    Bytes current(payload.begin(), payload.end());
    for (const std::string& step : path) {
        bool found = false;
        for (auto& [type, body] : split(current)) {
            if (type != step) continue;
            current = body;
            found = true;
            break;
        }
        if (!found) throw std::runtime_error("no atom " + step);
    }
    return current;
}

namespace {

// Offset of the moov atom among the file's top-level atoms.
std::size_t moov_start(const Bytes& file) {
    std::size_t at = 0;
    while (at + 8 <= file.size()) {
        std::uint64_t size = get32(file, at);
        if (size == 1) size = get64(file, at + 8);
        if (size == 0) size = file.size() - at;
        if (std::memcmp(file.data() + at + 4, "moov", 4) == 0) return at;
        at += static_cast<std::size_t>(size);
    }
    throw std::runtime_error("no moov");
}

}  // namespace

Bytes moov_of(const std::filesystem::path& path) {
    const Bytes file = read_file(path);
    const std::size_t at = moov_start(file);
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                 file.begin() + static_cast<std::ptrdiff_t>(at + get32(file, at)));
}

void replace_moov(const std::filesystem::path& path, ByteView moov) {
    Bytes file = read_file(path);
    const std::size_t at = moov_start(file);
    file.resize(at);
    append(file, atom("moov", moov));
    write_file(path, file);
}

std::vector<std::string> in_stbl(const std::string& leaf) {
    std::vector<std::string> path = video_stbl;
    path.push_back(leaf);
    return path;
}

std::pair<int, std::string> run(const std::string& command) {
    auto [status, out] = fqc::testing::run_shell(command);
    return {status, std::move(out)};
}

}  // namespace fqc::mov::testing
