#pragma once

// Helpers for the movie tests: temporary folders, synthetic packets, movies written by our
// own writer and moov edits made with our own atom helpers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framequill_mov/atoms.hpp"
#include "framequill_codec/frame.hpp"
#include "framequill_codec/metadata.hpp"
#include "testing/temp_dir.hpp"

namespace fqc::mov::testing {

using fqc::testing::TempDir;

Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, ByteView bytes);

Metadata make_meta(Profile profile, std::uint32_t width = 16, std::uint32_t height = 8, std::uint32_t fps_num = 30,
                   std::uint32_t fps_den = 1);
// A packet that passes validate_packet; `seed` varies its blocks, `compressible` repeats one block.
Words synthetic_packet(const Metadata& meta, std::uint32_t seed, bool compressible = false);
// Whether this build can validate packets of the profile (the HDR4 work may still be missing).
bool profile_available(const Metadata& meta);

// Writes packets with the SDK writer and finishes it; fails the test on an error.
void write_movie(const std::filesystem::path& path, const Metadata& meta, const std::vector<Words>& packets,
                 const std::optional<std::filesystem::path>& companion = std::nullopt);

// An atom list that can be edited and joined again.
using Children = std::vector<std::pair<std::string, Bytes>>;
Children split(ByteView payload);
Bytes join(const Children& children);
// Applies `edit` to the child list of the container reached by `path` (first match per step).
Bytes edit_children(ByteView payload, const std::vector<std::string>& path, const std::function<void(Children&)>& edit);
// Applies `edit` to the payload of the atom reached by `path`.
Bytes edit_payload(ByteView payload, const std::vector<std::string>& path, const std::function<void(Bytes&)>& edit);
// Payload of the atom reached by `path` (first match per step).
Bytes find_payload(ByteView payload, const std::vector<std::string>& path);

// The moov payload of a movie file, and the file rewritten with another moov in its place.
Bytes moov_of(const std::filesystem::path& path);
void replace_moov(const std::filesystem::path& path, ByteView moov);

inline const std::vector<std::string> video_stbl = {"trak", "mdia", "minf", "stbl"};
std::vector<std::string> in_stbl(const std::string& leaf);

// Runs a shell command; returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& command);

}  // namespace fqc::mov::testing
