#pragma once

#include <filesystem>
#include <string>

#include "platform/av/asset.hpp"
#include "host-worker/events.hpp"
#include "framequill_worker/json_text.hpp"

namespace host_worker {

// The media subtype as four characters, high byte first; when a byte is not printable ASCII,
// the format's name, else "unknown".
std::string codecTagString(const av::FormatDescription& format);

// The stream form of the probe document, described from format descriptions only.
JsonObject videoEntry(const av::Track& track);
JsonObject audioEntry(const av::Track& track);
Outcome<JsonObject> probeDocument(const av::Asset& asset);

// Writes {"streams":[...]} as one line on standard output.
Done probe(const std::filesystem::path& source);

}  // namespace host_worker
