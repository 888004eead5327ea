#pragma once

// How host-worker's tests run it: as a user does, through the shell.

#include <string>
#include <vector>

#include "testing/fixtures.hpp"

namespace host_worker::testing {

// `host-worker convert` with these arguments (source, output, profile, options), each quoted.
inline fqc::testing::CommandRun hostWorker(const std::vector<std::string>& args) {
    std::string command = "'" HOST_WORKER_PATH "' convert";
    for (const auto& a : args) command += " " + fqc::testing::shell_quoted(a);
    return fqc::testing::run_shell(command);
}

}  // namespace host_worker::testing
