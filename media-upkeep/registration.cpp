#include "media-upkeep/text.hpp"
#include "media-upkeep/upkeep.hpp"
#include "platform/macos/property_list.hpp"
#include "platform/macos/system_root.hpp"

namespace upkeep {
namespace fs = std::filesystem;

void Upkeep::register_installed_copy() {
    if (text_of(macos::bundle_info(canonical_), "CFBundleIdentifier") != identity::app_bundle_id || !signed_by_framequill(canonical_)) return;
    ToolRun registered = run(ls_, {"-f", canonical_.string()});
    if (registered.status != 0) report_.warnings.push_back("App registration failed: " + registered.output);
    for (const fs::path& extension : extensions(canonical_)) {
        ToolRun added = run(macos::system_path(macos::tool::pluginkit), {"-a", extension.string()});
        if (added.status != 0) {
            report_.warnings.push_back("Media registration failed: " + added.output);
        } else {
            report_.registered_path = extension.string();
        }
    }
    if (!report_.removed.empty()) run(macos::system_path(macos::tool::qlmanage), {"-r"});
}

}  // namespace upkeep
