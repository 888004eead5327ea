#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Code signing of bundles, standing in for the platform's: the signature is a record in
// "Contents/_CodeSignature" that names the signing team and seals every other file of the
// bundle by a digest of its bytes. It proves integrity against accidents, not authorship.
namespace macos {

std::filesystem::path signature_record_path(const std::filesystem::path& bundle);

struct SignatureInfo {
    std::string identifier;
    std::string team;
};

// Seals the bundle's current files for `team`; nested bundles are sealed as files of it,
// so sign them first.
bool sign_bundle(const std::filesystem::path& bundle, const std::string& team, std::string* error = nullptr);

// The record's identity, or nothing when the bundle carries no readable record.
std::optional<SignatureInfo> read_signature(const std::filesystem::path& bundle);

// Whether every sealed file is present and unchanged and no file was added.
bool verify_signature(const std::filesystem::path& bundle, std::string* error = nullptr);

}  // namespace macos
