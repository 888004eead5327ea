#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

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

// The rate of frames `frame` long as people read it: a fraction in lowest terms (512/12800 s
// reads "25/1", 1001/30000 s "30000/1001"); a length of less than one count is taken as one.
inline std::string rate_text(const Time& frame) {
    const std::int64_t value = frame.value < 1 ? 1 : frame.value;
    const std::int64_t common = std::gcd(std::int64_t(frame.timescale), value);
    return std::to_string(frame.timescale / common) + "/" + std::to_string(value / common);
}

}  // namespace av
