#include <algorithm>
#include <set>
#include <system_error>

#include "media-upkeep/text.hpp"
#include "media-upkeep/upkeep.hpp"
#include "platform/macos/property_list.hpp"
#include "platform/macos/system_root.hpp"

// Finding the copies of the converter and its media extensions that the system knows of.
namespace upkeep {
namespace fs = std::filesystem;

namespace {

// Whether one line of a dump record marks the record as the converter's.
bool record_line_passes(std::string_view raw, std::string_view record) {
    std::string_view line = trim(raw);
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : trim(line.substr(colon + 1));
    if (line.starts_with("identifier:") && value == identity::app_bundle_id) return true;
    return (line.starts_with("identifier:") || line.starts_with("pluginIdentifier:")) && value.starts_with(identity::maker_prefix) &&
           record.find(identity::extension_point) != std::string_view::npos;
}

std::vector<fs::path> list_folder(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    return entries;
}

}  // namespace

std::vector<std::string> registration_paths(std::string_view dump) {
    std::vector<std::string> paths;
    for (std::string_view record : split(dump, std::string(80, '-'))) {
        auto lines = split(record, "\n");
        if (std::none_of(lines.begin(), lines.end(), [&](std::string_view l) { return record_line_passes(l, record); })) continue;
        for (std::string_view raw : lines) {
            std::string_view line = trim(raw);
            if (line.starts_with("path:")) line = trim(line.substr(5));
            if (size_t cut = line.rfind(" (0x"); cut != std::string_view::npos) line = line.substr(0, cut);
            if (line.starts_with("/")) paths.emplace_back(line);
        }
    }
    return paths;
}

fs::path standardized(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::absolute(path, ec).lexically_normal();
    if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
    return out;
}

std::optional<fs::path> containing_app(const fs::path& path) {
    fs::path current = standardized(path);
    if (current == current.root_path()) return std::nullopt;
    while (current.extension() != ".app") {
        current = current.parent_path();
        if (current == current.root_path()) return std::nullopt;
    }
    return current;
}

std::vector<fs::path> Upkeep::candidate_urls() const {
    std::vector<std::string> gathered;
    if (!has_arg("--no-discovery")) {
        for (auto& p : registration_paths(run(ls_, {"-dump"}).output)) gathered.push_back(std::move(p));

        auto plugins = run(macos::system_path(macos::tool::pluginkit), {"-m", "-A", "-D", "-vv", "-i", std::string(identity::extension_bundle_id)});
        for (std::string_view line : split(plugins.output, "\n")) {
            if (size_t at = line.find("Path = "); at != std::string_view::npos) gathered.emplace_back(trim(line.substr(at + 7)));
        }

        auto found = run(macos::system_path(macos::tool::mdfind), {"kMDItemCFBundleIdentifier == '" + std::string(identity::app_bundle_id) + "'"});
        for (std::string_view line : split(found.output, "\n")) {
            if (line.starts_with("/")) gathered.emplace_back(line);
        }

        for (const fs::path& folder : {macos::system_path("/Applications"), macos::home_folder() / "Applications"}) {
            for (const fs::path& entry : list_folder(folder)) {
                if (entry.extension() == ".app") gathered.push_back(entry.string());
            }
        }
    }
    for (size_t i = 0; i + 1 < args_.size(); ++i) {
        if (args_[i] == "--candidate") gathered.push_back(args_[i + 1]);
    }
    std::set<std::string> unique;
    for (const std::string& path : gathered) {
        if (auto app = containing_app(path)) {
            unique.insert(app->string());
        } else if (fs::path s = standardized(path); s.extension() == ".appex") {
            unique.insert(s.string());
        }
    }
    return {unique.begin(), unique.end()};
}

std::vector<fs::path> Upkeep::extensions(const fs::path& app) const {
    std::vector<fs::path> found;
    for (const char* folder : {"Extensions", "PlugIns"}) {
        auto entries = list_folder(app / "Contents" / folder);
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries) {
            if (entry.extension() == ".appex" && media_extension(entry)) found.push_back(entry);
        }
    }
    return found;
}

bool Upkeep::media_extension(const fs::path& bundle) const {
    nlohmann::json info = macos::bundle_info(bundle);
    if (info.empty()) return false;
    if (!text_of(info, "CFBundleIdentifier").starts_with(identity::maker_prefix)) return false;
    auto attributes = info.find("EXAppExtensionAttributes");
    if (attributes == info.end() || !attributes->is_object()) return false;
    if (text_of(*attributes, "EXExtensionPointIdentifier") != identity::extension_point) return false;
    return signed_by_framequill(bundle);
}

bool Upkeep::signed_by_framequill(const fs::path& bundle) const {
    fs::path codesign = macos::system_path(macos::tool::codesign);
    ToolRun shown = run(codesign, {"-dvv", bundle.string()});
    if (shown.status != 0) return false;
    std::string wanted = "TeamIdentifier=" + std::string(identity::team);
    auto lines = split(shown.output, "\n");
    if (std::none_of(lines.begin(), lines.end(), [&](std::string_view l) { return l == wanted; })) return false;
    return run(codesign, {"--verify", "--strict", bundle.string()}).status == 0;
}

}  // namespace upkeep
