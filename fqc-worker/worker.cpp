#include "fqc-worker/worker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "framequill_bytes/utf8.hpp"
#include "framequill_encode/convert.hpp"
#include "framequill_mov/file.hpp"
#include "framequill_worker/profiles.hpp"
#include "framequill_worker/messages.hpp"
#include "framequill_worker/process_setup.hpp"
#include "lib/probe.hpp"

namespace fqc_worker {

std::atomic<std::uint8_t> CANCELLED{0};

void cancel(int) { CANCELLED.store(1, std::memory_order_relaxed); }

bool cancelled() { return CANCELLED.load(std::memory_order_relaxed) != 0; }

void install_signal_handlers() { fqc::worker::install_cancel_signals(cancel); }

void event(const nlohmann::json& value) {
    const std::string line = event_text(value) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::uint32_t> profile_number(const std::string& id) {
    const auto profile = fqc::worker::lookupProfile(id);
    return profile ? profile->fqcProfile : std::nullopt;
}

namespace {

// A trailing "." names the folder before it, as it does for the file system.
std::filesystem::path named_output(const std::filesystem::path& output) {
    std::filesystem::path named = output;
    while (named.has_relative_path() && named.filename() == ".") named = named.parent_path();
    return named;
}

}  // namespace

std::optional<std::filesystem::path> temporary_movie(const std::filesystem::path& output, long pid,
                                                     unsigned variant) {
    const std::filesystem::path named = named_output(output);
    const std::filesystem::path name = named.filename();
    if (name.empty() || name == "..") return std::nullopt;
    const std::string suffix = variant == 0 ? "" : "-" + std::to_string(variant);
    // Cut short enough that the audio part named after it fits too.
    return named.parent_path() / fqc::worker::temporary_name(fqc::utf8_lossy(name.string()),
                                                             "." + std::to_string(pid) + suffix + ".part.mov",
                                                             1 + fqc::temporary_audio_suffix.size());
}

fqc::Result<OutputFolder> open_folder(const std::filesystem::path& path) {
    auto opened = OutputFolder::open(path);
    if (!opened) return fqc::fail(os_error(opened.error()));
    return std::move(*opened);
}

fqc::Result<std::string> free_temporary_name(const OutputFolder& folder, const std::filesystem::path& output,
                                             long pid) {
    for (unsigned variant = 0; variant < 10000; ++variant) {
        const auto movie = temporary_movie(output, pid, variant);
        if (!movie) return fqc::fail(invalid_destination);
        const std::string name = movie->filename().string();
        bool taken = false;
        for (const std::filesystem::path& each : {std::filesystem::path(name), fqc::temporary_audio_path(name)}) {
            const auto held = folder.taken(each);
            if (!held) return fqc::fail(os_error(held.error()));
            taken = taken || *held;
        }
        if (!taken) return name;
    }
    return fqc::fail(os_error(EEXIST));
}

double elapsed_seconds(std::chrono::nanoseconds elapsed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

std::string os_error(int code) { return fqc::mov::os_error(code).message; }

fqc::Status publish(const OutputFolder& folder, const std::string& temporary, const std::string& output) {
    if (const int failure = fqc::worker::publish_without_replacing(folder.fd(), temporary, output); failure != 0)
        return fqc::fail(failure == EEXIST ? output_exists : os_error(failure));
    return {};
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return elapsed_seconds(Clock::now() - start); }

int fail_with(const std::string& message) {
    event(error_event(message));
    return cancelled() ? 130 : 1;
}

int probe(const std::string& source) {
    if (const auto refused = fqc::worker::refuse_irregular_source(source)) {
        event(error_event(*refused));
        return 1;
    }
    auto document = fqc::probe(source);
    if (!document) {
        event(error_event(document.error().message));
        return 1;
    }
    event(*document);
    return 0;
}

int convert(const std::string& source, const std::filesystem::path& output, const std::string& profile_id) {
    install_signal_handlers();
    const auto profile = profile_number(profile_id);
    if (!profile) return fail_with("Unknown FQC profile");
    const auto taken = fqc::worker::name_taken(AT_FDCWD, output);
    if (!taken) return fail_with(os_error(taken.error()));
    if (*taken) return fail_with(output_exists);
    const long pid = static_cast<long>(::getpid());
    const auto first_choice = temporary_movie(output, pid);
    if (!first_choice) return fail_with(invalid_destination);

    // Everything from here on goes through the held folder, so renaming or moving it during
    // the run takes the partial files along and the movie is published where it now is.
    auto folder = open_folder(first_choice->parent_path());
    if (!folder) return fail_with(folder.error().message);
    const auto temporary = free_temporary_name(*folder, output, pid);
    if (!temporary) return fail_with(temporary.error().message);
    const std::string output_name = named_output(output).filename().string();

    const Clock::time_point start = Clock::now();
    const auto progress = [start](float percent) { event(progress_event(percent, seconds_since(start))); };
    if (auto converted =
            fqc::convert_cancellable(source, folder->entry(*temporary), *profile, progress, cancelled);
        !converted)
        return fail_with(converted.error().message);
    if (cancelled()) {
        folder->remove(*temporary);
        return fail_with(std::string(fqc::worker::conversion_cancelled));
    }
    if (auto published = publish(*folder, *temporary, output_name); !published)
        return fail_with(published.error().message);
    event(complete_event(seconds_since(start)));
    return 0;
}

}  // namespace

int main(const std::vector<std::string>& args) {
    // A reader that goes away must not kill the worker before it cleans up.
    ::signal(SIGPIPE, SIG_IGN);
    if (args.size() == 3 && args[1] == "probe") return probe(args[2]);
    if (args.size() == 5 && args[1] == "convert") return convert(args[2], args[3], args[4]);
    event(error_event(usage));
    return 1;
}

}  // namespace fqc_worker
