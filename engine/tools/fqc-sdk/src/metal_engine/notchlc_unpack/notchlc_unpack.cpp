#include "metal_engine/notchlc_unpack/notchlc_unpack.hpp"
#include "framequill_bytes/utf8.hpp"
#include "framequill_bytes/byte_order.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace fqc {

namespace {

// Below this size the system decoder's call costs more than it saves.
constexpr std::uint32_t native_lz4_min_size = 128;

// No LZ4 stream expands one input byte into more than 255 output bytes.
constexpr std::uint64_t lz4_max_expansion = 255;

// A word count as a byte offset; counts that cannot be one become an offset that fails
// every bound.
std::uint32_t word_offset(std::uint32_t words) { return words > 0x3FFFFFFF ? 0xFFFFFFFF : words * 4; }

Result<std::uint32_t> unpack_lz4(std::span<const std::uint8_t> stored, std::uint32_t size,
                                 std::vector<std::uint8_t>& payload, bool (*native_lz4)()) {
    const bool native = native_lz4();
    // A size the stream cannot reach fails the size check whatever the stream holds, so the
    // buffer need not grow past what it can reach.
    const std::uint64_t reachable = lz4_max_expansion * stored.size();
    const std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(size, reachable));
    if (native && size >= native_lz4_min_size && capacity == size) {
        // One spare byte shows a stream that would produce more than announced.
        payload.resize(std::size_t{size} + 1);
        const std::size_t written = system_lz4_raw_decode(payload.data(), payload.size(), stored.data(), stored.size());
        payload.resize(size);
        if (written == size) return notchlc_storage_lz4;
    } else {
        payload.resize(capacity);
    }
    if (auto status = decode_notchlc_lz4(stored, payload, size); !status) return std::unexpected(status.error());
    return notchlc_storage_lz4;
}

}  // namespace

bool notchlc_native_lz4_setting(const char* value) {
    if (value == nullptr) return true;
    const std::string_view text(value);
    if (!valid_utf8(text)) return true;
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return !(lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false");
}

bool notchlc_native_lz4() {
    static std::once_flag once;
    static bool native = true;
    std::call_once(once, [] { native = notchlc_native_lz4_setting(std::getenv("FQ_VIDEO_NOTCHLC_NATIVE_LZ4")); });
    return native;
}

Result<std::uint32_t> unpack_notchlc_payload(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& payload) {
    return unpack_notchlc_payload(packet, payload, &notchlc_native_lz4);
}

Result<std::uint32_t> unpack_notchlc_payload(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& payload,
                                             bool (*native_lz4)()) {
    if (packet.size() < notchlc_packet_header_size) return invalid("packet too small");
    if (load_le32(packet.data()) != notchlc_packet_tag) return invalid("missing NLC1 packet tag");
    const std::uint32_t size = load_le32(packet.data() + 4);
    const std::uint32_t stored_size = load_le32(packet.data() + 8);
    const std::uint32_t storage = load_le32(packet.data() + 12);
    if (notchlc_packet_header_size + std::uint64_t{stored_size} > packet.size())
        return invalid("compressed payload exceeds packet");
    const auto stored = packet.subspan(notchlc_packet_header_size, stored_size);

    // Refusals come before the buffer is sized, so a lying header allocates nothing.
    switch (storage) {
        case notchlc_storage_stored:
            if (stored_size < size) return invalid("format 2 payload too small");
            payload.resize(size);
            if (size) std::memcpy(payload.data(), stored.data(), size);
            return notchlc_storage_stored;
        case notchlc_storage_lz4:
            return unpack_lz4(stored, size, payload, native_lz4);
        default:
            return invalid("unsupported NotchLC packet format " + std::to_string(storage));
    }
}

Result<NotchLcFrameParams> parse_notchlc_params(std::span<const std::uint8_t> payload) {
    if (payload.size() < notchlc_payload_header_size) return invalid("payload too small");
    std::uint32_t word[10];
    for (int i = 0; i < 10; ++i) word[i] = load_le32(payload.data() + 4 * i);

    NotchLcFrameParams p{};
    p.width = word[0];
    p.height = word[1];
    p.uv_offset_data_offset = word_offset(word[2]);
    p.y_control_data_offset = word_offset(word[3]);
    p.a_control_word_offset = word_offset(word[4]);
    p.uv_data_offset = word_offset(word[5]);
    p.y_data_size = word[6];
    p.a_data_offset = word_offset(word[7]);
    p.a_count_size = word_offset(word[8]);
    p.data_end = word[9];
    p.y_data_row_offsets = notchlc_payload_header_size;

    const std::uint64_t length = payload.size();
    const auto dimension_ok = [](std::uint32_t v) { return v >= 1 && v <= max_dimension; };
    const bool offsets_ok = p.y_data_size < p.data_end && dimension_ok(p.width) && dimension_ok(p.height) &&
                            p.uv_offset_data_offset < length && p.y_control_data_offset < length &&
                            p.a_control_word_offset < length && p.uv_data_offset < length &&
                            p.a_data_offset < length && p.data_end <= length;
    if (!offsets_ok) return invalid("invalid NotchLC frame offsets");

    p.y_data_offset = p.data_end - p.y_data_size;
    if (!(p.a_data_offset < p.y_data_offset && p.y_data_offset < length)) return invalid("invalid NotchLC y data offset");
    p.uv_count_offset = p.y_data_offset - p.a_data_offset;
    return p;
}

}  // namespace fqc
