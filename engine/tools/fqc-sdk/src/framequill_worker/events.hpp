#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framequill_worker/json_text.hpp"
#include "framequill_worker/messages.hpp"

// The JSON lines the workers write on standard output and the application reads.
//
// Two text forms, two writers: fqc-worker's lines sort their keys and keep ".0" on whole
// floating values, host-worker's follow the system JSON writer (keys as given, "\/", whole
// values bare); each program's readers have always seen its own form.
namespace fqc::worker {

// fqc-worker's form: compact JSON, keys in ascending byte order, numbers in their shortest
// round-trip form (whole floating values with ".0").
std::string event_text(const nlohmann::json& value);
nlohmann::json progress_event(float percent, double seconds);
nlohmann::json complete_event(double seconds);
nlohmann::json error_event(const std::string& message);

// host-worker's form, written by serialize().
JsonObject progressEvent(double percent, double seconds);
// Before the source's duration is known the percent is the integer 0.
JsonObject progressEventUnknownDuration(double seconds);
JsonObject completeEvent(double seconds, std::int64_t frames);
JsonObject errorEvent(const std::string& message);

// One line as the application reads it, whichever worker wrote it. A field of another JSON
// type than expected reads as absent.
struct EventLine {
    std::optional<std::string> event;
    std::optional<double> percent;
    std::optional<double> seconds;
    std::optional<std::string> message;

    bool isError() const { return event == "error"; }
};

// Nothing when the line is not a JSON object.
std::optional<EventLine> parseEventLine(std::string_view line);

}  // namespace fqc::worker
