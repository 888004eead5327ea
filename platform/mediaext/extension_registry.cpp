#include "platform/mediaext/extension_registry.hpp"

#include <system_error>

#include "platform/macos/property_list.hpp"
#include "platform/macos/state_file.hpp"
#include "platform/macos/system_root.hpp"

namespace mediaext {
namespace fs = std::filesystem;

namespace {

std::string text(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool save(const std::vector<RegisteredExtension>& all, std::string* error) {
    nlohmann::json state = nlohmann::json::array();
    for (const auto& e : all) {
        state.push_back({{"path", e.path}, {"identifier", e.identifier}, {"extensionPoint", e.extension_point}, {"enabled", e.enabled}});
    }
    return macos::save_state(registry_file(), state, error);
}

// A registry that cannot be read is left as it is rather than overwritten.
bool readable(std::string* error) {
    auto state = macos::load_state(registry_file());
    if (state && state->is_array()) return true;
    if (error) *error = registry_file().string() + ": the registry cannot be read";
    return false;
}

std::string normal(const fs::path& bundle) {
    std::string path = bundle.lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

fs::path registry_file() { return macos::system_path("/private/var/db/mediaext/extensions.json"); }

std::vector<RegisteredExtension> registered_extensions() {
    std::vector<RegisteredExtension> out;
    auto state = macos::load_state(registry_file());
    if (!state || !state->is_array()) return out;
    for (const auto& item : *state) {
        if (!item.is_object()) continue;
        auto enabled = item.find("enabled");
        out.push_back({text(item, "path"), text(item, "identifier"), text(item, "extensionPoint"),
                       enabled != item.end() && enabled->is_boolean() && enabled->get<bool>()});
    }
    return out;
}

bool add_extension(const fs::path& bundle, std::string* error) {
    std::string path = normal(bundle);
    nlohmann::json info = macos::bundle_info(path);
    std::string identifier = text(info, "CFBundleIdentifier");
    std::string point;
    if (auto attributes = info.find("EXAppExtensionAttributes"); attributes != info.end() && attributes->is_object()) {
        point = text(*attributes, "EXExtensionPointIdentifier");
    }
    std::string executable = text(info, "CFBundleExecutable");
    std::error_code ec;
    if (identifier.empty() || point.empty()) {
        if (error) *error = path + ": not an extension bundle";
        return false;
    }
    if (executable.empty() || executable.find('/') != std::string::npos ||
        !fs::is_regular_file(fs::path(path) / "Contents" / "MacOS" / executable, ec)) {
        if (error) *error = path + ": the extension's executable is missing";
        return false;
    }
    if (!readable(error)) return false;
    std::vector<RegisteredExtension> all = registered_extensions();
    bool enabled = false;
    std::erase_if(all, [&](const RegisteredExtension& e) {
        if (e.path != path) return false;
        enabled = e.enabled;
        return true;
    });
    all.push_back({path, identifier, point, enabled});
    return save(all, error);
}

bool remove_extension(const fs::path& bundle, std::string* error) {
    if (!readable(error)) return false;
    std::string path = normal(bundle);
    std::vector<RegisteredExtension> all = registered_extensions();
    std::erase_if(all, [&](const RegisteredExtension& e) { return e.path == path; });
    return save(all, error);
}

bool remove_extensions_inside(const fs::path& folder, std::string* error) {
    if (!readable(error)) return false;
    const std::string path = normal(folder);
    std::vector<RegisteredExtension> all = registered_extensions();
    std::erase_if(all, [&](const RegisteredExtension& e) {
        return e.path == path || (e.path.size() > path.size() && e.path.starts_with(path) &&
                                  (path == "/" || e.path[path.size()] == '/'));
    });
    return save(all, error);
}

bool set_enabled(const std::string& identifier, bool enabled, std::string* error) {
    if (!readable(error)) return false;
    std::vector<RegisteredExtension> all = registered_extensions();
    bool found = false;
    for (auto& e : all) {
        if (e.identifier == identifier) {
            e.enabled = enabled;
            found = true;
        }
    }
    if (!found) {
        if (error) *error = identifier + ": no such extension";
        return false;
    }
    return save(all, error);
}

}  // namespace mediaext
