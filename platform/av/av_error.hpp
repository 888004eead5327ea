#pragma once

#include <expected>
#include <utility>
#include <string>
#include <vector>

// The platform's error object: what the system shows is `description`; the rest is for
// diagnostics, as with NSError.
namespace av {

struct Error {
    std::string domain;
    long code = 0;
    std::string description;
    std::string failure_reason;
    std::vector<Error> underlying;
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr const char* error_domain = "AVFoundationErrorDomain";

// Error codes, after AVFoundation's where one fits.
enum ErrorCode : long {
    unknown_error = -11800,
    decode_failed = -11821,
    file_already_exists = -11823,
    decoder_not_found = -11833,
    file_format_not_recognized = -11828,
    no_data_captured = -11805,
    export_failed = -11820,
    operation_not_allowed = -11862,
};

inline Error make_error(long code, std::string description, std::string failure_reason = {}) {
    return Error{error_domain, code, std::move(description), std::move(failure_reason), {}};
}

}  // namespace av
