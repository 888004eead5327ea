#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framequill_codec/error.hpp"
#include "framequill_worker/events.hpp"
#include "framequill_worker/output_folder.hpp"

namespace fqc_worker {

// Set only by the signal handler, never cleared; the one state shared with it.
extern std::atomic<std::uint8_t> CANCELLED;
static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

inline constexpr const char* usage =
    "Usage: fqc-worker probe SOURCE | convert SOURCE OUTPUT.mov PROFILE";
inline constexpr const char* output_exists = "Output already exists";
inline constexpr const char* invalid_destination = "Invalid destination";

void cancel(int signal);
bool cancelled();
// `cancel` for SIGTERM, SIGHUP and SIGINT (each unless the launcher ignored it); SIGXFSZ ignored.
void install_signal_handlers();

using fqc::worker::complete_event;
using fqc::worker::error_event;
using fqc::worker::event_text;
using fqc::worker::progress_event;

// Writes one event_text() line to standard output and flushes.
void event(const nlohmann::json& value);

// The FQC profile number of an "fqc-" profile id.
std::optional<std::uint32_t> profile_number(const std::string& id);

// "." + file name + "." + pid + ".part.mov" beside the output, with "-" + variant after the
// pid for variants above 0 and the file name cut short where its audio part would pass the
// longest name a folder takes; nothing when the output names no file (a root, or a path
// ending in "..").
std::optional<std::filesystem::path> temporary_movie(const std::filesystem::path& output, long pid,
                                                     unsigned variant = 0);

using fqc::worker::OutputFolder;
fqc::Result<OutputFolder> open_folder(const std::filesystem::path& path);

// The first temporary movie name for `output` that is free in `folder` together with its
// temporary audio name. A killed run leaves its files behind and a process id repeats (a
// worker in a container is process 1 every time); those files are not this run's to delete.
// Fails when a name cannot be queried, with the system's error.
fqc::Result<std::string> free_temporary_name(const OutputFolder& folder, const std::filesystem::path& output,
                                             long pid);

// The operating system's text for an error code, as users see it: "File exists (os error 17)".
std::string os_error(int code);

// Elapsed time as whole seconds plus nanoseconds / 1e9.
double elapsed_seconds(std::chrono::nanoseconds elapsed);

// publish_without_replacing() in `folder`, its failure as users see it: output_exists when
// the name was taken meanwhile.
fqc::Status publish(const OutputFolder& folder, const std::string& temporary, const std::string& output);

int main(const std::vector<std::string>& args);

}  // namespace fqc_worker
