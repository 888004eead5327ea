#pragma once

// How fqc-worker's tests run it: as a user does, through the shell.

#include <filesystem>

#include "testing/fixtures.hpp"

namespace fqc_worker::testing {

// `fqc-worker convert SOURCE OUTPUT fqc-standard`.
inline fqc::testing::CommandRun convert(const std::filesystem::path& source, const std::filesystem::path& output) {
    return fqc::testing::run_shell("'" FQC_WORKER_PATH "' convert " + fqc::testing::shell_quoted(source) + " " +
                                   fqc::testing::shell_quoted(output) + " fqc-standard");
}

}  // namespace fqc_worker::testing
