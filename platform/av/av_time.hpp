#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// CoreMedia's rational time: a value counted in a timescale, so rates such as 1001/30000
// stay exact instead of becoming rounded seconds.
namespace av {

struct Time {
    enum Flags : std::uint32_t {
        valid = 1u << 0,
        positive_infinity = 1u << 2,
        negative_infinity = 1u << 3,
        indefinite = 1u << 4,
    };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;

    static constexpr Time make(std::int64_t value, std::int32_t timescale) {
        return timescale > 0 ? Time{value, timescale, valid} : Time{};
    }
    static constexpr Time invalid() { return Time{}; }

    constexpr bool is_valid() const { return (flags & valid) != 0; }
    // Valid and neither infinite nor indefinite.
    constexpr bool is_numeric() const {
        return is_valid() && (flags & (positive_infinity | negative_infinity | indefinite)) == 0 &&
               timescale > 0;
    }
    double seconds() const {
        if (!is_valid() || (flags & indefinite) != 0) return std::numeric_limits<double>::quiet_NaN();
        if (flags & positive_infinity) return std::numeric_limits<double>::infinity();
        if (flags & negative_infinity) return -std::numeric_limits<double>::infinity();
        if (timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
        return static_cast<double>(value) / static_cast<double>(timescale);
    }
    // seconds at a timescale, rounded to the nearest count.
    static Time from_seconds(double seconds, std::int32_t timescale) {
        if (!std::isfinite(seconds) || timescale <= 0) return invalid();
        double v = std::round(seconds * timescale);
        if (!(std::fabs(v) < 9.0e18)) return invalid();
        return make(static_cast<std::int64_t>(v), timescale);
    }
};

struct TimeRange {
    Time start;
    Time duration;
};

}  // namespace av
