#include "framequill_notch_packet/notch_encoder.hpp"

#include <lz4.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

#include "framequill_notch_packet/notch_blocks.hpp"
#include "framequill_notch_packet/notch_lanes.hpp"
#include "framequill_notch_packet/notch_layout.hpp"
#include "framequill_bytes/buffer_pool.hpp"
#include "framequill_bytes/byte_order.hpp"

namespace fqc {

namespace {

using notch::Layout;

BufferPool scratch;

void write_tables(const Layout& l, std::uint8_t* payload) {
    const std::uint32_t words[10] = {
        l.width,
        l.height,
        static_cast<std::uint32_t>(l.uv_offsets / 4),
        static_cast<std::uint32_t>(l.y_controls / 4),
        static_cast<std::uint32_t>(l.uv_data / 4),
        // No alpha control words: the UV data starts where they would.
        static_cast<std::uint32_t>(l.uv_data / 4),
        static_cast<std::uint32_t>(notch::y_block_bytes * l.luma_blocks),
        // Makes the decoder's alpha count offset equal the alpha control offset, its mark of
        // an opaque frame.
        static_cast<std::uint32_t>(notch::uv_record_bytes / 4 * l.chroma_blocks),
        1,
        static_cast<std::uint32_t>(l.payload_bytes),
    };
    for (int i = 0; i < 10; ++i) store_le32(payload + 4 * i, words[i]);
    for (std::uint64_t r = 0; r < l.height / 4; ++r)
        store_le32(payload + l.y_row_offsets + 4 * r, static_cast<std::uint32_t>(r * 2 * l.width));
    for (std::uint64_t m = 0; m < l.chroma_blocks; ++m)
        store_le32(payload + l.uv_offsets + 4 * m, static_cast<std::uint32_t>(notch::uv_record_bytes / 4 * m));
}

// Luma blocks and chroma sub-blocks, one 4-pixel strip of the frame at a time: strip t holds
// luma block row t and, in every chroma record of record row t / 4, the four sub-blocks of its
// sub-row t % 4. Strips past the last row exist only for chroma and repeat the frame's last row.
void write_strips(const notch::NotchKernels& kernels, const Layout& l, std::span<const std::uint16_t> samples,
                  std::uint8_t* payload) {
    constexpr int W = lanes::width;
    const std::size_t width = l.width, last_x = width - 1, last_y = l.height - 1;
    const std::size_t strips = 4 * l.chroma_rows, sub_columns = 4 * l.chroma_columns;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, strips), [&](const tbb::blocked_range<std::size_t>& range) {
        // Four rows of each plane, kept by the thread for its next strips and frames: this body
        // never waits on other work, so nothing else can run on the thread while it holds them.
        thread_local std::vector<float> rows;
        rows.resize(12 * width);
        float* const y = rows.data();
        float* const cb = y + 4 * width;
        float* const cr = cb + 4 * width;
        alignas(32) lanes::Area a, b;
        notch::LumaBlock luma[W];
        notch::ChromaSubBlock chroma[W];
        for (std::size_t t = range.begin(); t != range.end(); ++t) {
            for (std::size_t i = 0; i < 4; ++i) {
                const std::size_t row = std::min(4 * t + i, last_y);
                kernels.convert(samples.data() + 4 * row * width, width, y + i * width, cb + i * width, cr + i * width);
            }

            if (4 * t < l.height)
                for (std::size_t first = 0; first < l.luma_columns; first += W) {
                    const std::size_t count = std::min<std::size_t>(W, l.luma_columns - first);
                    if (count == W)
                        kernels.gather(y + 4 * first, width, a);
                    else
                        for (std::size_t lane = 0; lane < W; ++lane) {
                            // Lanes past the last block repeat it and are not written.
                            const std::size_t x0 = 4 * (first + std::min(lane, count - 1));
                            for (std::size_t j = 0; j < 16; ++j) a[j][lane] = y[(j / 4) * width + x0 + j % 4];
                        }
                    kernels.luma(a, luma);
                    for (std::size_t lane = 0; lane < count; ++lane) {
                        const std::uint64_t k = t * l.luma_columns + first + lane;
                        store_le32(payload + l.y_controls + 4 * k, luma[lane].control);
                        store_le64(payload + l.y_data + notch::y_block_bytes * k, luma[lane].indices);
                    }
                }

            const std::size_t record_row = t / 4, sub_row = t % 4;
            for (std::size_t first = 0; first < sub_columns; first += W) {
                const std::size_t count = std::min<std::size_t>(W, sub_columns - first);
                if (4 * (first + W) <= width) {
                    kernels.gather(cb + 4 * first, width, a);
                    kernels.gather(cr + 4 * first, width, b);
                } else {
                    for (std::size_t lane = 0; lane < W; ++lane) {
                        const std::size_t x0 = 4 * (first + std::min(lane, count - 1));
                        for (std::size_t j = 0; j < 16; ++j) {
                            // Edge blocks repeat the frame's last column.
                            const std::size_t i = (j / 4) * width + std::min(x0 + j % 4, last_x);
                            a[j][lane] = cb[i];
                            b[j][lane] = cr[i];
                        }
                    }
                }
                kernels.chroma(a, b, chroma);
                for (std::size_t lane = 0; lane < count; ++lane) {
                    const std::size_t column = first + lane, sub_column = column % 4;
                    const std::uint64_t m = record_row * l.chroma_columns + column / 4;
                    std::uint8_t* record = payload + l.uv_data + notch::uv_record_bytes * m;
                    if (sub_row == 0 && sub_column == 0) {
                        store_le16(record, 0);
                        store_le16(record + 2, 1);
                    }
                    const std::size_t q = 2 * (sub_row / 2) + sub_column / 2, s = 2 * (sub_row % 2) + sub_column % 2;
                    std::uint8_t* at = record + 4 + 32 * q + 8 * s;
                    std::memcpy(at, chroma[lane].endpoints.data(), 4);
                    store_le32(at + 4, chroma[lane].indices);
                }
            }
        }
    });
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_notch_with(const notch::NotchKernels& kernels,
                                                    std::span<const std::uint16_t> samples, std::uint32_t width,
                                                    std::uint32_t height) {
    auto layout = notch::layout_for(width, height);
    if (!layout) return std::unexpected(layout.error());
    const Layout& l = *layout;
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (samples.size() % 4 != 0 || samples.size() / 4 != pixels)
        return fail("Native NotchLC requires dimensions divisible by four");

    // The payload is built in a kept buffer: every byte of it is written for each frame, and
    // the packet is allocated at its final size.
    const std::size_t payload_bytes = static_cast<std::size_t>(l.payload_bytes);
    const auto payload_loan = scratch.borrow(), compressed_loan = scratch.borrow();
    BufferPool::Buffer& payload = *payload_loan;
    BufferPool::Buffer& compressed = *compressed_loan;
    payload.resize(payload_bytes);
    write_tables(l, payload.data());
    write_strips(kernels, l, samples, payload.data());

    // LZ4 even where it grows the payload (by 1/255 of it and 16 bytes at most): FFmpeg's
    // NotchLC decoder takes a stored payload's table offsets from the packet's start and reads
    // every table 16 bytes early. Only a payload beyond LZ4's reach, larger than any reader
    // takes, is stored as is.
    std::uint32_t storage = notch::storage_stored;
    const std::uint8_t* stored = payload.data();
    std::size_t stored_bytes = payload_bytes;
    if (payload_bytes <= LZ4_MAX_INPUT_SIZE) {
        compressed.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(payload_bytes))));
        const int written = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                                 reinterpret_cast<char*>(compressed.data()),
                                                 static_cast<int>(payload_bytes), static_cast<int>(compressed.size()));
        if (written > 0) {
            storage = notch::storage_lz4;
            stored = compressed.data();
            stored_bytes = static_cast<std::size_t>(written);
        }
    }

    std::vector<std::uint8_t> packet(notch::packet_header_bytes + stored_bytes);
    const std::uint8_t tag[4] = {0x31, 0x43, 0x4C, 0x4E};
    std::memcpy(packet.data(), tag, 4);
    store_le32(packet.data() + 4, static_cast<std::uint32_t>(payload_bytes));
    store_le32(packet.data() + 8, static_cast<std::uint32_t>(stored_bytes));
    store_le32(packet.data() + 12, storage);
    std::memcpy(packet.data() + notch::packet_header_bytes, stored, stored_bytes);
    return packet;
}

Result<std::vector<std::uint8_t>> encode_notch(std::span<const std::uint16_t> samples, std::uint32_t width,
                                               std::uint32_t height) {
    return encode_notch_with(notch::chosen_notch_kernels(), samples, width, height);
}

}  // namespace fqc
