#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Where the original platform's absolute locations live on this machine. Everything the
// stand-ins read or write lies under one system root, so nothing touches the host's own
// system folders.
namespace macos {

// FQ_SYSTEM_ROOT, made absolute with its symbolic links resolved; without it a private
// folder in the user's data folder.
std::filesystem::path system_root();

// The host path of an absolute location of the platform ("/Applications", "/usr/bin/ditto").
// A location beginning with "~" lies in the user's home folder.
std::filesystem::path system_path(std::string_view platform_location);

// The user's home folder: HOME, taken as a location of the platform.
std::filesystem::path home_folder();

// Whether the process acts as the superuser. FQ_SYSTEM_UID, when set next to FQ_SYSTEM_ROOT,
// is the user the simulated machine runs us as.
bool effective_user_is_superuser();

// Bundle paths of the running applications, one per line in the workspace's state file.
std::vector<std::filesystem::path> running_application_bundles();
std::filesystem::path running_applications_file();

// The platform's tools, by their platform locations.
namespace tool {
inline constexpr std::string_view lsregister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
inline constexpr std::string_view pluginkit = "/usr/bin/pluginkit";
inline constexpr std::string_view mdfind = "/usr/bin/mdfind";
inline constexpr std::string_view codesign = "/usr/bin/codesign";
inline constexpr std::string_view qlmanage = "/usr/bin/qlmanage";
inline constexpr std::string_view ditto = "/usr/bin/ditto";
inline constexpr std::string_view unzip = "/usr/bin/unzip";
}  // namespace tool

// Links every tool location under the system root to the multi-call tools program, and
// unzip to the host's own. Returns false when a link cannot be made.
bool install_tools(const std::filesystem::path& tools_program, std::string* error = nullptr);

}  // namespace macos
