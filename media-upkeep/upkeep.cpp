#include "media-upkeep/upkeep.hpp"

#include <algorithm>
#include <system_error>

#include "platform/macos/state_file.hpp"
#include "platform/macos/system_root.hpp"

// One run: discovery, then retirement of each stale copy, then registration of the installed
// copy, with the report written last; or, with --check, the playback check alone.
namespace upkeep {
namespace fs = std::filesystem;

std::string encode(const Report& report) {
    nlohmann::json json = {
        {"candidates", report.candidates},
        {"removed", report.removed},
        {"backups", report.backups},
        {"staleRegistrations", report.stale_registrations},
        {"warnings", report.warnings},
    };
    if (report.registered_path) json["registeredPath"] = *report.registered_path;
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Upkeep::Upkeep(std::vector<std::string> args)
    : canonical_(macos::system_path(identity::installed_app)),
      ls_(macos::system_path(macos::tool::lsregister)),
      args_(std::move(args)),
      apply_(has_arg("--apply")),
      system_only_(has_arg("--system-only")) {}

bool Upkeep::has_arg(std::string_view arg) const { return std::find(args_.begin(), args_.end(), arg) != args_.end(); }

int Upkeep::run_all(std::ostream& out) {
    if (!macos::effective_user_is_superuser() || system_only_) {
        for (const fs::path& candidate : candidate_urls()) clean(candidate);
        if (apply_ && !system_only_) register_installed_copy();
    } else {
        report_.warnings.push_back("Refusing user-library cleanup as root; run it in the user's login session.");
    }
    std::string data = encode(report_);
    if (apply_ && !system_only_) {
        fs::path folder = macos::home_folder() / "Library" / "Application Support" / "Framequill Converter";
        std::error_code ec;
        fs::create_directories(folder, ec);
        macos::replace_file_atomically(folder / "media-setup-report.json", data);
    }
    out << data << '\n';
    out.flush();
    return report_.warnings.empty() ? 0 : 2;
}

int main(const std::vector<std::string>& args, std::ostream& out) {
    auto check = std::find(args.begin(), args.end(), "--check");
    if (check != args.end() && check + 1 != args.end()) return playback_check(*(check + 1), out);
    return Upkeep(args).run_all(out);
}

}  // namespace upkeep
