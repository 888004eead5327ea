#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framequill_codec/error.hpp"
#include "native_source/native_source.h"

namespace fqc {

// Owns one FqcSource; used from one thread at a time.
class NativeSource {
public:
    static Result<NativeSource> open_with_depth(std::string_view path, std::uint32_t width, std::uint32_t height,
                                                bool wide, double fps);

    NativeSource(NativeSource&& other) noexcept;
    NativeSource& operator=(NativeSource&& other) noexcept;
    NativeSource(const NativeSource&) = delete;
    NativeSource& operator=(const NativeSource&) = delete;
    ~NativeSource();

    // true: a frame was written; false: end of stream.
    Result<bool> read_frame(std::span<std::uint8_t> dst);

private:
    explicit NativeSource(FqcSource* source) : source_(source) {}
    FqcSource* source_ = nullptr;
};

namespace native_source {

inline constexpr std::size_t message_capacity = 1024;

// The error value for a message buffer: its text up to the NUL, invalid UTF-8 replaced by U+FFFD.
Error error(const char* buffer);
// The error value of a message as it would come back through a message buffer.
Error error(std::string_view text);

Result<nlohmann::json> probe(std::string_view path);
Status export_audio(std::string_view source, std::string_view destination);

}  // namespace native_source

}  // namespace fqc
