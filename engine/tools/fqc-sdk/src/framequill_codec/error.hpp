#pragma once

#include <expected>
#include <string>
#include <utility>

namespace fqc {

// Errors are values carrying the English sentence that reaches the user unchanged.
struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

// The codec's invalid-data error.
inline std::unexpected<Error> invalid(std::string message) {
    return fail(std::move(message));
}

}  // namespace fqc

// Binds `var` to the value of a Result expression, or returns its error from the enclosing
// function.
#define FQ_TRY(var, expr)                                                      \
    auto var##_result = (expr);                                                \
    if (!var##_result) return std::unexpected(std::move(var##_result).error()); \
    auto var = *std::move(var##_result)
