#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace fqc {

// The SDK's trace points. The logger has no sink unless a host adds one, so programs whose
// standard output carries JSON lines print nothing.
spdlog::logger& trace();

}  // namespace fqc
