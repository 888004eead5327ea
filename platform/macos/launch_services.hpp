#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The Launch Services database: which bundles the system knows, by path. Applications are
// registered with the extension bundles they carry.
namespace macos::launch_services {

struct Record {
    std::string path;
    std::string identifier;
    // Empty for applications.
    std::string extension_point;
};

std::filesystem::path database_file();

// Nothing is read from a database that cannot be read.
std::vector<Record> records();

// Registers the bundle at `bundle` and the extensions in its Contents/Extensions and
// Contents/PlugIns. Fails when the bundle has no identifier or its executable is missing.
bool register_bundle(const std::filesystem::path& bundle, std::string* error);

// Forgets every record at `path` or inside it; the files need not exist.
bool unregister_path(const std::filesystem::path& path, std::string* error);

// The records as the dump prints them, separated by lines of 80 hyphens.
std::string dump();

}  // namespace macos::launch_services
