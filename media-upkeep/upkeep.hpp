#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mediaext/extension_registry.hpp"

// media-upkeep: keeps the system's registrations of the converter's media extension pointing
// at the installed application, retires stale copies after a verified backup, and checks
// whether the system decodes a movie.
namespace upkeep {

// Identities shared with the extension and the converter application.
namespace identity {
inline constexpr std::string_view app_bundle_id = "com.framequill.converter";
inline constexpr std::string_view extension_bundle_id = "com.framequill.converter.FQCVideoDecoder";
// The application's identifier without its last component.
inline constexpr std::string_view maker_prefix = "com.framequill.";
inline constexpr std::string_view extension_point = mediaext::kVideoDecoderExtensionPoint;
inline constexpr std::string_view team = "FQ7Q2M4K9D";
inline constexpr std::string_view installed_app = "/Applications/Framequill Converter.app";
}  // namespace identity

struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs a tool to its end with standard output and standard error on one pipe. A tool that
// cannot be started gives status -1 and the reason; output that is not UTF-8 reads as empty.
ToolRun run(const std::filesystem::path& executable, const std::vector<std::string>& args);

struct Report {
    std::vector<std::string> candidates;
    std::vector<std::string> removed;
    std::vector<std::string> backups;
    std::vector<std::string> stale_registrations;
    std::vector<std::string> warnings;
    std::optional<std::string> registered_path;
};

// Pretty-printed with sorted keys; `registeredPath` only when set.
std::string encode(const Report& report);

// Paths of the Launch Services dump's records that belong to the converter.
std::vector<std::string> registration_paths(std::string_view dump);

// The nearest enclosing application bundle, by path alone.
std::optional<std::filesystem::path> containing_app(const std::filesystem::path& path);

// An absolute path with "." and ".." resolved and no trailing separator.
std::filesystem::path standardized(const std::filesystem::path& path);

class Upkeep {
public:
    explicit Upkeep(std::vector<std::string> args);

    // The order of work of one run without --check; writes the report and returns the exit status.
    int run_all(std::ostream& out);

    std::vector<std::filesystem::path> candidate_urls() const;
    std::vector<std::filesystem::path> extensions(const std::filesystem::path& app) const;
    bool media_extension(const std::filesystem::path& bundle) const;
    bool signed_by_framequill(const std::filesystem::path& bundle) const;
    void clean(const std::filesystem::path& candidate);
    void register_installed_copy();

    const Report& report() const { return report_; }

private:
    bool has_arg(std::string_view arg) const;
    std::filesystem::path backup_folder() const;

    std::filesystem::path canonical_;
    std::filesystem::path ls_;
    std::vector<std::string> args_;
    bool apply_ = false;
    bool system_only_ = false;
    Report report_;
};

// Decodes the first video frame of `movie` through the media frameworks; prints
// "Media playback available" and returns 0 when it does, else returns 1.
int playback_check(const std::filesystem::path& movie, std::ostream& out);

// The whole program: `args` without the program name.
int main(const std::vector<std::string>& args, std::ostream& out);

}  // namespace upkeep
