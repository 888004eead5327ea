#pragma once

// The conventions every object family of the C interface follows.

#include <filesystem>
#include <new>
#include <string>
#include <utility>

#include "framequill_codec/error.hpp"
#include "fqc.h"
#include "framequill_codec/metadata.hpp"
#include "platform/gpu/gpu.hpp"

namespace fqc::c_interface {

void clear_error();
// Zero bytes become spaces so the text stays one C string.
void set_error(std::string text);

inline constexpr const char* internal_error = "FQC internal error";

// Runs a body that yields a Result: clears the thread's error first, stores the error text
// on failure, and turns any fault escaping the body into "FQC internal error". Returns the
// value, or `failed` (NULL or 0).
template <class Body, class Value>
Value guarded(Body&& body, Value failed) {
    clear_error();
    try {
        auto result = body();
        if (result) return *std::move(result);
        set_error(std::move(result.error().message));
    } catch (...) {
        set_error(internal_error);
    }
    return failed;
}

// `guarded` inside an autorelease pool, for the families whose bodies make GPU objects.
template <class Body, class Value>
Value gpu_guarded(Body&& body, Value failed) {
    return gpu::autoreleasepool([&] { return guarded(std::forward<Body>(body), failed); });
}

Result<std::filesystem::path> str_path(const char* path);

// The stream description an FqcInfo gives, validated.
Result<Metadata> info_meta(const FqcInfo& info);

}  // namespace fqc::c_interface
