#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

// Fixed-width integers in little- and big-endian byte order. Loads take anything indexable by
// byte position (a pointer, a span, a checked view) so bounds stay the caller's business.
namespace fqc {

template <std::unsigned_integral T, class Bytes>
constexpr T load_le(const Bytes& bytes, std::uint64_t at = 0) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= T(std::uint8_t(bytes[at + i])) << (8 * i);
    return value;
}

template <std::unsigned_integral T, class Bytes>
constexpr T load_be(const Bytes& bytes, std::uint64_t at = 0) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = T(value << 8) | T(std::uint8_t(bytes[at + i]));
    return value;
}

template <class Bytes>
constexpr std::uint16_t load_le16(const Bytes& bytes, std::uint64_t at = 0) {
    return load_le<std::uint16_t>(bytes, at);
}
template <class Bytes>
constexpr std::uint32_t load_le32(const Bytes& bytes, std::uint64_t at = 0) {
    return load_le<std::uint32_t>(bytes, at);
}
template <class Bytes>
constexpr std::uint64_t load_le64(const Bytes& bytes, std::uint64_t at = 0) {
    return load_le<std::uint64_t>(bytes, at);
}
template <class Bytes>
constexpr std::uint16_t load_be16(const Bytes& bytes, std::uint64_t at = 0) {
    return load_be<std::uint16_t>(bytes, at);
}
template <class Bytes>
constexpr std::uint32_t load_be32(const Bytes& bytes, std::uint64_t at = 0) {
    return load_be<std::uint32_t>(bytes, at);
}
template <class Bytes>
constexpr std::uint64_t load_be64(const Bytes& bytes, std::uint64_t at = 0) {
    return load_be<std::uint64_t>(bytes, at);
}

// Three-byte fields: Hap section sizes, packed DXV words.
template <class Bytes>
constexpr std::uint32_t load_le24(const Bytes& bytes, std::uint64_t at = 0) {
    return std::uint32_t(load_le16(bytes, at)) | std::uint32_t(std::uint8_t(bytes[at + 2])) << 16;
}

template <std::unsigned_integral T>
constexpr void store_le(std::uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = std::uint8_t(value >> (8 * i));
}

template <std::unsigned_integral T>
constexpr void store_be(std::uint8_t* out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = std::uint8_t(value >> (8 * (sizeof(T) - 1 - i)));
}

constexpr void store_le16(std::uint8_t* out, std::uint16_t value) { store_le(out, value); }
constexpr void store_le32(std::uint8_t* out, std::uint32_t value) { store_le(out, value); }
constexpr void store_le64(std::uint8_t* out, std::uint64_t value) { store_le(out, value); }
constexpr void store_be32(std::uint8_t* out, std::uint32_t value) { store_be(out, value); }
constexpr void store_be64(std::uint8_t* out, std::uint64_t value) { store_be(out, value); }

template <std::unsigned_integral T>
void append_be(std::vector<std::uint8_t>& out, T value) {
    out.resize(out.size() + sizeof(T));
    store_be(out.data() + out.size() - sizeof(T), value);
}

inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t value) { append_be(out, value); }
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) { append_be(out, value); }
inline void append_be64(std::vector<std::uint8_t>& out, std::uint64_t value) { append_be(out, value); }

}  // namespace fqc
