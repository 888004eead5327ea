#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace converter {

// The end of a worker's standard error, kept for the failure text while the worker runs.
class ErrorTail {
public:
    static constexpr std::size_t limit = 8192;

    void append(std::string_view chunk);
    // The kept bytes as UTF-8 (a sequence cut at the start becomes U+FFFD), trimmed.
    std::string text() const;
    std::string_view bytes() const { return kept_; }

private:
    std::string kept_;
};

}  // namespace converter
