#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "framequill_codec/error.hpp"
#include "framequill_codec/metadata.hpp"

namespace fqc {

// The NLC1 tag as stored: "NLC1" read as a big-endian value, written little-endian.
inline constexpr std::uint32_t notchlc_packet_tag = 0x4E4C4331;
inline constexpr std::size_t notchlc_packet_header_size = 16;
inline constexpr std::uint32_t notchlc_storage_lz4 = 1;
inline constexpr std::uint32_t notchlc_storage_stored = 2;
inline constexpr std::size_t notchlc_payload_header_size = 40;

// Byte offsets into the unpacked payload, laid out as the NotchLC kernels take them.
struct NotchLcFrameParams {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t uv_offset_data_offset;
    std::uint32_t y_control_data_offset;
    std::uint32_t a_control_word_offset;
    std::uint32_t uv_data_offset;
    std::uint32_t y_data_size;
    std::uint32_t a_data_offset;
    std::uint32_t a_count_size;
    std::uint32_t data_end;
    std::uint32_t y_data_row_offsets;
    std::uint32_t y_data_offset;
    std::uint32_t uv_count_offset;

    bool has_alpha() const { return uv_count_offset != a_control_word_offset; }
    friend bool operator==(const NotchLcFrameParams&, const NotchLcFrameParams&) = default;
};
static_assert(sizeof(NotchLcFrameParams) == 52, "the kernels read the parameters as 13 packed words");

// Unpacks an NLC1 packet's payload into `payload` (reused from frame to frame) and returns
// its storage number; on success the buffer holds exactly the announced uncompressed size.
Result<std::uint32_t> unpack_notchlc_payload(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& payload);

// As above with the choice of LZ4 decoder given by `native_lz4`, asked only when the
// packet is LZ4-compressed.
Result<std::uint32_t> unpack_notchlc_payload(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& payload,
                                             bool (*native_lz4)());

Result<NotchLcFrameParams> parse_notchlc_params(std::span<const std::uint8_t> payload);

// Whether the system's LZ4 decoder does the decompression: FQ_VIDEO_NOTCHLC_NATIVE_LZ4,
// read once per process on first use.
bool notchlc_native_lz4();

// The switch's value for one environment text (null when the variable is unset).
bool notchlc_native_lz4_setting(const char* value);

// NotchLC's own strict LZ4 block decoder: writes at most dst.size() bytes and succeeds only
// when exactly `expected` bytes come out. A zero match distance ends the stream.
Status decode_notchlc_lz4(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst, std::uint64_t expected);

// The system compression library's raw LZ4 buffer decoder: the number of bytes written,
// 0 when the stream cannot be decoded into `capacity` bytes.
std::size_t system_lz4_raw_decode(std::uint8_t* dst, std::size_t capacity, const std::uint8_t* src, std::size_t src_len);

}  // namespace fqc
