#pragma once

#include <string>
#include <string_view>

namespace converter {

// What the job list shows of a worker's probe document.
struct ProbeSummary {
    std::string detail;
    bool fqc = false;

    bool operator==(const ProbeSummary&) const = default;
};

// Reads either form of the probe document (FQC form or stream form); anything that is
// not a JSON object reads as an empty one.
ProbeSummary summarizeProbe(std::string_view output);

// "N/D" as frames per second; 0 unless exactly two numbers remain and D > 0.
double frameRateFromText(std::string_view rate);

}  // namespace converter
