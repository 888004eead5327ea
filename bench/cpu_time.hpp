#pragma once

// The CPU time this process has used, user and system, for the rate tools.

#include <sys/resource.h>

namespace fqbench {

inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6 + double(usage.ru_stime.tv_sec) +
           double(usage.ru_stime.tv_usec) * 1e-6;
}

}  // namespace fqbench
