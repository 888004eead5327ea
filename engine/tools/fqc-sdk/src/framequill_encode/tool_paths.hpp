#pragma once

#include <string>
#include <vector>

namespace fqc::tool_paths {

// Where an outside command-line tool might be found, best guess first. Lists only: nothing
// is tested or run.
std::vector<std::string> build_tool_candidates(const std::string& tool, const char* first_variable,
                                               const char* second_variable, const char* third_variable);
std::vector<std::string> ffmpeg_candidates();
std::vector<std::string> ffprobe_candidates();

}  // namespace fqc::tool_paths
