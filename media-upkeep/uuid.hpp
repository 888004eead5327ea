#pragma once

#include <string>

namespace upkeep {

// A random (version 4) UUID in upper-case hex.
std::string new_uuid();

}  // namespace upkeep
