#pragma once

// What a worker's probe says of a movie, as the application reads it.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fixtures.hpp"

namespace fqc::testing {

// `WORKER probe MOVIE`'s document; throws when the probe fails.
inline nlohmann::json worker_probe(const std::string& worker, const std::filesystem::path& movie) {
    return nlohmann::json::parse(run_command("'" + worker + "' probe " + shell_quoted(movie)));
}

// The probe's `duration` of the first stream, in seconds.
inline double probed_duration(const std::string& worker, const std::filesystem::path& movie) {
    return std::stod(worker_probe(worker, movie).at("streams").at(0).at("duration").get<std::string>());
}

}  // namespace fqc::testing
