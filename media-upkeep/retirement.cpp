#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "media-upkeep/text.hpp"
#include "media-upkeep/upkeep.hpp"
#include "platform/foundation/uuid.hpp"
#include "platform/macos/property_list.hpp"
#include "platform/macos/system_root.hpp"

// Retiring stale copies: each is backed up to a verified archive before it goes.
namespace upkeep {
namespace fs = std::filesystem;

namespace {

// Creates the missing folders of `folder` with owner-only access.
std::error_code create_private_folders(const fs::path& folder) {
    std::error_code ec;
    fs::path built;
    for (const auto& part : folder) {
        built /= part;
        if (fs::is_directory(built, ec)) continue;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
        if (!fs::is_directory(built, ec)) return std::make_error_code(std::errc::not_a_directory);
        ::chmod(built.c_str(), 0700);
    }
    return {};
}

// A file's identity: what stays the same however a path to it is spelt.
std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// Whether `candidate` is the installed copy, lies inside it, or holds it, judged by identity:
// the installed location may be a link to a bundle that discovery finds under its real path.
bool is_or_holds_installed_copy(const fs::path& candidate, const fs::path& installed) {
    const auto installed_id = identity_of(installed);
    if (!installed_id) return false;
    for (fs::path p = candidate;; p = p.parent_path()) {
        if (identity_of(p) == installed_id) return true;
        if (p == p.parent_path()) break;
    }
    const auto candidate_id = identity_of(candidate);
    if (!candidate_id) return false;
    std::error_code ec;
    for (const fs::path& spelling : {installed, fs::weakly_canonical(installed, ec)}) {
        for (fs::path p = spelling.parent_path(); !p.empty(); p = p.parent_path()) {
            if (identity_of(p) == candidate_id) return true;
            if (p == p.parent_path()) break;
        }
    }
    return false;
}

bool symlink_free(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return !ec && resolved == standardized(path);
}

}  // namespace

fs::path Upkeep::backup_folder() const {
    fs::path support = system_only_ ? macos::system_path("/Library/Application Support") : macos::home_folder() / "Library" / "Application Support";
    return support / "Framequill Converter" / "Retired Extensions";
}

void Upkeep::clean(const fs::path& candidate) {
    fs::path url = standardized(candidate);
    const std::string path = url.string();
    if (!symlink_free(url)) return;

    const std::string installed = canonical_.string();
    if (path == installed || path.starts_with(installed + "/") || installed.starts_with(path + "/")) return;
    if (is_or_holds_installed_copy(url, canonical_)) return;
    if (system_only_ && !path.starts_with(macos::system_path("/Applications").string() + "/")) return;

    std::error_code ec;
    if (!fs::exists(url, ec)) {
        if (apply_) {
            run(ls_, {"-u", path});
            report_.stale_registrations.push_back(path);
        }
        return;
    }

    bool converter_copy = text_of(macos::bundle_info(url), "CFBundleIdentifier") == identity::app_bundle_id;
    std::vector<fs::path> retiring;
    if (url.extension() == ".appex" && media_extension(url)) {
        retiring.push_back(url);
    } else if (converter_copy) {
        retiring = extensions(url);
    }
    if (retiring.empty()) return;

    if (!signed_by_framequill(url)) {
        report_.warnings.push_back("Unverified app left untouched: " + path);
        return;
    }
    report_.candidates.push_back(path);
    if (!apply_) return;

    for (const fs::path& running : macos::running_application_bundles()) {
        if (standardized(running) == url) {
            report_.warnings.push_back("Close this old converter and run Media Extension Setup again: " + path);
            return;
        }
    }

    auto fail = [&](const std::string& description) { report_.warnings.push_back("Could not retire " + path + ": " + description); };
    fs::path folder = backup_folder();
    if (std::error_code made = create_private_folders(folder)) return fail(made.message());
    if (!symlink_free(folder)) return fail("Backup directory must not be a symbolic link");

    fs::path archive = folder / (foundation::Uuid::random().text() + ".zip");
    ToolRun archived = run(macos::system_path(macos::tool::ditto), {"-c", "-k", "--sequesterRsrc", "--keepParent", path, archive.string()});
    if (archived.status != 0 || run(macos::system_path(macos::tool::unzip), {"-tq", archive.string()}).status != 0) {
        return fail("Could not verify backup: " + archived.output);
    }
    report_.backups.push_back(archive.string());
    for (const fs::path& extension : retiring) run(macos::system_path(macos::tool::pluginkit), {"-r", extension.string()});
    run(ls_, {"-u", path});

    fs::remove_all(url, ec);
    if (ec) return fail(ec.message());
    report_.removed.push_back(path);
}

}  // namespace upkeep
