#include "framequill_codec/storage.hpp"

#include <lz4.h>
#include <tbb/parallel_for.h>

#include <cstring>
#include <optional>
#include <string>

#include "framequill_codec/lz4_block.hpp"
#include "framequill_bytes/byte_order.hpp"

namespace fqc {

namespace {

constexpr std::uint32_t shuffled_bit = 1u << 30;
constexpr std::uint32_t raw_bit = 1u << 31;
constexpr std::uint32_t stored_length_mask = (1u << 30) - 1;
constexpr std::size_t container_header_bytes = 12;

// Groups byte k of every 16-byte ASTC block together, so mode, endpoint and weight bytes sit
// beside their likes.
void shuffle(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    const std::size_t groups = length / 16;
    for (std::size_t j = 0; j < groups; ++j)
        for (std::size_t k = 0; k < 16; ++k) out[k * groups + j] = in[16 * j + k];
}

void unshuffle(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    const std::size_t groups = length / 16;
    for (std::size_t j = 0; j < groups; ++j)
        for (std::size_t k = 0; k < 16; ++k) out[16 * j + k] = in[k * groups + j];
}

std::vector<std::uint8_t> lz4_compress(const std::uint8_t* data, std::size_t length) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(length))));
    const int written = LZ4_compress_default(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out.data()),
                                             static_cast<int>(length), static_cast<int>(out.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::vector<std::uint8_t> raw_bytes(std::span<const std::uint32_t> words) {
    std::vector<std::uint8_t> raw(words.size() * 4);
    if (!words.empty()) std::memcpy(raw.data(), words.data(), raw.size());  // little-endian host
    return raw;
}

struct Chunk {
    std::vector<std::uint8_t> stored;  // empty: stored raw
    bool shuffled = false;
};

}  // namespace

StoredPayload pack_storage(const Metadata& meta, std::span<const std::uint32_t> words) {
    std::vector<std::uint8_t> raw = raw_bytes(words);
    const std::size_t raw_length = raw.size();
    const std::size_t chunk_count = (raw_length + fqz4_chunk_bytes - 1) / fqz4_chunk_bytes;
    const bool may_shuffle = meta.profile != Profile::hdr4x4;

    std::vector<Chunk> chunks(chunk_count);
    tbb::parallel_for(std::size_t{0}, chunk_count, [&](std::size_t i) {
        const std::uint8_t* data = raw.data() + i * fqz4_chunk_bytes;
        const std::size_t length = std::min(fqz4_chunk_bytes, raw_length - i * fqz4_chunk_bytes);
        Chunk& chunk = chunks[i];
        chunk.stored = lz4_compress(data, length);
        if (may_shuffle && length % 16 == 0) {
            std::vector<std::uint8_t> planes(length);
            shuffle(data, planes.data(), length);
            std::vector<std::uint8_t> shuffled = lz4_compress(planes.data(), length);
            if (!shuffled.empty() && shuffled.size() < chunk.stored.size()) {
                chunk.stored = std::move(shuffled);
                chunk.shuffled = true;
            }
        }
        if (chunk.stored.empty() || chunk.stored.size() >= length) {
            chunk.stored.clear();
            chunk.shuffled = false;
        }
    });

    std::size_t container_length = container_header_bytes + 4 * chunk_count;
    for (std::size_t i = 0; i < chunk_count; ++i)
        container_length += chunks[i].stored.empty() ? std::min(fqz4_chunk_bytes, raw_length - i * fqz4_chunk_bytes)
                                                     : chunks[i].stored.size();
    if (container_length * 10 >= raw_length * 9) return {std::move(raw), false};

    std::vector<std::uint8_t> container(container_length);
    std::uint8_t* out = container.data();
    std::memcpy(out, "FQZ4", 4);
    store_le32(out + 4, static_cast<std::uint32_t>(raw_length));
    store_le32(out + 8, static_cast<std::uint32_t>(chunk_count));
    std::size_t offset = container_header_bytes + 4 * chunk_count;
    for (std::size_t i = 0; i < chunk_count; ++i) {
        const std::size_t length = std::min(fqz4_chunk_bytes, raw_length - i * fqz4_chunk_bytes);
        const Chunk& chunk = chunks[i];
        const bool is_raw = chunk.stored.empty();
        const std::size_t stored = is_raw ? length : chunk.stored.size();
        store_le32(out + container_header_bytes + 4 * i, static_cast<std::uint32_t>(stored) |
                                                          (chunk.shuffled ? shuffled_bit : 0u) |
                                                          (is_raw ? raw_bit : 0u));
        std::memcpy(out + offset, is_raw ? raw.data() + i * fqz4_chunk_bytes : chunk.stored.data(), stored);
        offset += stored;
    }
    return {std::move(container), true};
}

Result<Words> unpack_raw_storage(const Metadata& meta, std::uint64_t length,
                                 const std::function<Status(std::span<std::uint8_t>)>& fill) {
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    if (length % 4 != 0 || length > meta.max_packet_bytes()) return invalid("Invalid raw FQC size");
    Words words(static_cast<std::size_t>(length / 4));
    if (auto ok = fill(std::span(reinterpret_cast<std::uint8_t*>(words.data()), static_cast<std::size_t>(length)));
        !ok)
        return std::unexpected(ok.error());
    if (auto ok = validate_packet(meta, words); !ok) return std::unexpected(ok.error());
    return words;
}

Result<Words> unpack_storage(const Metadata& meta, std::span<const std::uint8_t> payload, bool compressed) {
    if (!compressed)
        return unpack_raw_storage(meta, payload.size(), [&](std::span<std::uint8_t> words) -> Status {
            if (!payload.empty()) std::memcpy(words.data(), payload.data(), payload.size());
            return {};
        });
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    const bool hdr = meta.profile == Profile::hdr4x4;
    const std::uint64_t lower = meta.min_packet_bytes();
    const std::uint64_t upper = meta.max_packet_bytes();
    const std::uint64_t length = payload.size();

    if (length <= 11 || std::memcmp(payload.data(), "FQZ4", 4) != 0) return invalid("Invalid FQC compression header");
    const std::uint64_t raw_length = load_le32(payload.data() + 4);
    const std::uint64_t chunk_count = load_le32(payload.data() + 8);
    if (raw_length < lower || raw_length % 4 != 0 || raw_length > upper ||
        chunk_count != (raw_length + fqz4_chunk_bytes - 1) / fqz4_chunk_bytes ||
        length < container_header_bytes + 4 * chunk_count)
        return invalid("Invalid FQC decompression bounds");

    struct Span {
        std::uint64_t offset;
        std::uint32_t descriptor;
    };
    std::vector<Span> spans(static_cast<std::size_t>(chunk_count));
    std::uint64_t offset = container_header_bytes + 4 * chunk_count;
    for (std::uint64_t i = 0; i < chunk_count; ++i) {
        const std::uint32_t descriptor = load_le32(payload.data() + container_header_bytes + 4 * i);
        const std::uint64_t stored = descriptor & stored_length_mask;
        const std::uint64_t expected = std::min<std::uint64_t>(fqz4_chunk_bytes, raw_length - i * fqz4_chunk_bytes);
        if (hdr && (descriptor & shuffled_bit)) return invalid("Invalid FQC shuffle profile");
        if (stored == 0 || stored > expected || ((descriptor & raw_bit) && stored != expected) ||
            stored > length - offset)
            return invalid("Invalid FQC compressed chunk");
        spans[static_cast<std::size_t>(i)] = {offset, descriptor};
        offset += stored;
    }
    if (offset != length) return invalid("Trailing FQC compressed bytes");

    // Chunks decompress straight into the packet's words (raw_length is a multiple of 4).
    Words words(static_cast<std::size_t>(raw_length / 4));
    const std::span<std::uint8_t> raw(reinterpret_cast<std::uint8_t*>(words.data()), static_cast<std::size_t>(raw_length));
    std::vector<std::optional<std::string>> failures(spans.size());
    tbb::parallel_for(std::size_t{0}, spans.size(), [&](std::size_t i) {
        const std::size_t expected = std::min<std::size_t>(fqz4_chunk_bytes, raw.size() - i * fqz4_chunk_bytes);
        const std::uint32_t descriptor = spans[i].descriptor;
        const std::uint8_t* stored = payload.data() + spans[i].offset;
        const std::size_t stored_length = descriptor & stored_length_mask;
        std::uint8_t* slice = raw.data() + i * fqz4_chunk_bytes;
        const bool shuffled = descriptor & shuffled_bit;
        if (shuffled && expected % 16 != 0) {
            failures[i] = "Invalid FQC shuffle dimensions";
            return;
        }
        std::vector<std::uint8_t> planes;
        std::uint8_t* target = slice;
        if (shuffled) {
            planes.resize(expected);
            target = planes.data();
        }
        if (descriptor & raw_bit) {
            std::memcpy(target, stored, expected);
        } else {
            switch (lz4_decode_block(stored, stored_length, target, expected)) {
                case Lz4Result::ok: break;
                case Lz4Result::invalid: failures[i] = "Invalid FQC LZ4 data"; return;
                case Lz4Result::short_output: failures[i] = "FQC decompressed size mismatch"; return;
            }
        }
        if (shuffled) unshuffle(planes.data(), slice, expected);
    });
    // The lowest failing chunk decides, so the message does not depend on scheduling.
    for (const auto& failure : failures)
        if (failure) return invalid(*failure);

    if (auto ok = validate_packet(meta, words); !ok) return std::unexpected(ok.error());
    return words;
}

}  // namespace fqc
