/*
 * Produces copies of small media files whose timestamps have been moved, for tests of how timing
 * damage is handled. Each patcher reads a whole file, edits timing fields in place inside TS
 * packets, FLV tags, Matroska blocks or an AVI stream header, and writes the result to a separate
 * output path. moved_clocks lists named patches with their container, and write_moved_clock writes
 * a clean file with write_transport_stream before applying one. Every failure throws runtime_error
 * prefixed with "clock patch: ".
 */
#include "testing/clock_patches.hpp"

#include "testing/fixtures.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fqc::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("clock patch: " + what); }

Bytes read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

// Reads size bytes from at as one big-endian number and fails instead of reading past the end;
// callers pass at most 8 bytes.
std::uint64_t big_endian(const Bytes& b, std::size_t at, std::size_t size) {
    if (at + size > b.size()) fail("field past the end of the file");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = v << 8 | b[at + i];
    return v;
}

// A 33-bit MPEG time in its five PES header bytes, which keep their 4-bit prefix.
std::int64_t read_mpeg_time(const std::uint8_t* p) {
    // Takes bits 3 to 1 of the first byte, all of the second, bits 7 to 1 of the third, all of the
    // fourth and bits 7 to 1 of the fifth: 3 + 8 + 7 + 8 + 7 = 33 bits.
    return std::int64_t(p[0] >> 1 & 7) << 30 | std::int64_t(p[1]) << 22 | std::int64_t(p[2] >> 1) << 15 |
           std::int64_t(p[3]) << 7 | std::int64_t(p[4] >> 1);
}
void write_mpeg_time(std::uint8_t* p, std::int64_t t) {
    // The time is wrapped to 33 bits, so a shift below zero or past the top comes out modulo 2^33.
    // The low bit of bytes 0, 2 and 4 is set to 1, and the top nibble of byte 0 is kept.
    t &= (std::int64_t(1) << 33) - 1;
    p[0] = std::uint8_t((p[0] & 0xf0) | (t >> 30 & 7) << 1 | 1);
    p[1] = std::uint8_t(t >> 22);
    p[2] = std::uint8_t((t >> 15 & 0x7f) << 1 | 1);
    p[3] = std::uint8_t(t >> 7);
    p[4] = std::uint8_t((t & 0x7f) << 1 | 1);
}

// An EBML variable-length number at `at`: its value (the length marker taken off) and its size.
std::pair<std::uint64_t, std::size_t> ebml_number(const Bytes& b, std::size_t at) {
    if (at >= b.size() || b[at] == 0) fail("bad EBML number");
    // The leading zeros of the first byte give the length: 0x42 has one, so the number is two
    // bytes and its value keeps the low 14 bits. A zero first byte is refused, since it would mean
    // more than eight bytes.
    const std::size_t size = std::size_t(std::countl_zero(b[at])) + 1;
    return {big_endian(b, at, size) & ((std::uint64_t(1) << (7 * size)) - 1), size};
}

// Adds `ticks` to the PTS and DTS of the PES packets `first` to `last`, counted from 0, of the
// streams whose id, masked by `mask`, is `id`. Returns how many such PES packets there are.
int shift_pes(const std::filesystem::path& ts, const std::filesystem::path& out, std::uint8_t mask, std::uint8_t id,
              int first, int last, std::int64_t ticks) {
    Bytes b = read_all(ts);
    int count = 0;
    // Walks fixed 188-byte packets; a trailing partial packet is ignored, and a packet without the
    // 0x47 sync byte aborts the patch.
    for (std::size_t at = 0; at + 188 <= b.size(); at += 188) {
        std::uint8_t* p = b.data() + at;
        if (p[0] != 0x47) fail("not a 188-byte transport stream");
        if ((p[1] & 0x40) == 0) continue;  // no payload unit starts here
        // In the adaptation field control, bit 2 means an adaptation field whose length byte
        // follows the header, and bit 1 means a payload.
        const int control = p[3] >> 4 & 3;
        std::size_t o = 4;
        if (control & 2) o += 1 + std::size_t(p[4]);
        // Needs 19 bytes: a 9-byte PES header start (start code, stream id, length, two flag
        // bytes, header length) and two 5-byte times.
        if ((control & 1) == 0 || o + 19 > 188) continue;
        if (p[o] != 0 || p[o + 1] != 0 || p[o + 2] != 1 || (p[o + 3] & mask) != id) continue;
        if (count >= first && count <= last) {
            // The top two bits of the second flag byte decide the edit: 2 means a PTS at o+9, and
            // 3 means a PTS and a DTS at o+14. Any other value leaves the packet unchanged.
            const int flags = p[o + 7] >> 6;
            if (flags & 2) write_mpeg_time(p + o + 9, read_mpeg_time(p + o + 9) + ticks);
            if (flags == 3) write_mpeg_time(p + o + 14, read_mpeg_time(p + o + 14) + ticks);
        }
        // Every matching PES start is counted, whether or not it lies in range, so the return
        // value is the stream's total.
        ++count;
    }
    write_all(out, b);
    return count;
}

}  // namespace

int shift_video_pes(const std::filesystem::path& ts, const std::filesystem::path& out, int first, int last,
                    std::int64_t ticks) {
    return shift_pes(ts, out, 0xf0, 0xe0, first, last, ticks);
}

int shift_audio_pes(const std::filesystem::path& ts, const std::filesystem::path& out, int index, std::int64_t ticks) {
    return shift_pes(ts, out, 0xe0, 0xc0, index, index, ticks);
}

int shift_flv_video_tags(const std::filesystem::path& flv, const std::filesystem::path& out, int first,
                         std::int32_t milliseconds) {
    Bytes b = read_all(flv);
    if (b.size() < 9 || std::memcmp(b.data(), "FLV", 3) != 0) fail("not an FLV file");
    // The header length at bytes 5 to 8, plus the 4-byte size field before the first tag.
    std::size_t at = std::size_t(big_endian(b, 5, 4)) + 4;
    int count = 0;
    while (at + 11 <= b.size()) {
        const std::size_t size = std::size_t(big_endian(b, at + 1, 3));
        // Tag type 9 is video; its 24-bit timestamp takes the following extension byte as its top
        // 8 bits.
        if (b[at] == 9) {
            if (count >= first) {
                std::uint32_t t = std::uint32_t(big_endian(b, at + 4, 3)) | std::uint32_t(b[at + 7]) << 24;
                // Unsigned addition wraps modulo 2^32, so moving a tag before 0 lands near the top
                // of the clock.
                t += std::uint32_t(milliseconds);
                b[at + 4] = std::uint8_t(t >> 16);
                b[at + 5] = std::uint8_t(t >> 8);
                b[at + 6] = std::uint8_t(t);
                b[at + 7] = std::uint8_t(t >> 24);
            }
            ++count;
        }
        // Each tag is 11 header bytes, its data, then a 4-byte trailing size.
        at += 11 + size + 4;
    }
    write_all(out, b);
    return count;
}

int shift_matroska_block(const std::filesystem::path& mkv, const std::filesystem::path& out, int index,
                         int milliseconds, std::optional<double> duration_ms) {
    Bytes b = read_all(mkv);
    int count = 0;
    // Segment, Info, Cluster and BlockGroup hold the elements looked for; everything else is skipped.
    const auto walk = [&](auto&& self, std::size_t at, std::size_t end) -> void {
        while (at < end) {
            const auto [id_value, id_size] = ebml_number(b, at);
            // The id keeps its length marker, so it is compared with its full byte pattern.
            const std::uint64_t id = big_endian(b, at, id_size);
            const auto [size, size_size] = ebml_number(b, at + id_size);
            const std::size_t payload = at + id_size + size_size;
            // A size at least as large as the bytes left after the header ends the element at its
            // parent's end, so an oversized or unknown size cannot run past the buffer.
            const std::size_t stop = size >= b.size() - payload ? end : payload + std::size_t(size);
            if (id == 0x18538067 || id == 0x1549A966 || id == 0x1F43B675 || id == 0xA0) {
                self(self, payload, stop);
            } else if (id == 0x4489 && duration_ms) {
                if (size == 8) {
                    const std::uint64_t bits = std::bit_cast<std::uint64_t>(*duration_ms);
                    for (int i = 0; i < 8; ++i) b[payload + std::size_t(i)] = std::uint8_t(bits >> (56 - 8 * i));
                } else if (size == 4) {
                    const std::uint32_t bits = std::bit_cast<std::uint32_t>(float(*duration_ms));
                    for (int i = 0; i < 4; ++i) b[payload + std::size_t(i)] = std::uint8_t(bits >> (24 - 8 * i));
                } else {
                    fail("bad duration");
                }
            } else if (id == 0xA3 || id == 0xA1) {
                // The payload starts with the track number as an EBML number; only blocks of track
                // 1 are counted, and the index-th of them is moved.
                const auto [track, track_size] = ebml_number(b, payload);
                if (track == 1) {
                    if (count == index) {
                        const std::size_t t = payload + track_size;
                        // The two bytes after the track number are read as a signed 16-bit value,
                        // so adding milliseconds wraps within int16.
                        const auto moved = std::int16_t(std::int16_t(big_endian(b, t, 2)) + milliseconds);
                        b[t] = std::uint8_t(std::uint16_t(moved) >> 8);
                        b[t + 1] = std::uint8_t(moved);
                    }
                    ++count;
                }
            }
            // Elements other than the containers descended into, the duration and the block
            // elements are skipped whole.
            at = stop;
        }
    };
    walk(walk, 0, b.size());
    write_all(out, b);
    return count;
}

void set_avi_video_rate(const std::filesystem::path& avi, const std::filesystem::path& out, std::uint32_t scale,
                        std::uint32_t rate) {
    Bytes b = read_all(avi);
    // Scans byte by byte for a stream header chunk whose type, 8 bytes past the chunk id, is vids;
    // only the first such chunk is patched.
    for (std::size_t at = 0; at + 36 <= b.size(); ++at) {
        if (std::memcmp(b.data() + at, "strh", 4) != 0 || std::memcmp(b.data() + at + 8, "vids", 4) != 0) continue;
        // After the type, handler, flags, priority, language and initial frames: scale, then rate.
        for (int i = 0; i < 4; ++i) {
            // Writes both values little-endian, the scale 28 bytes and the rate 32 bytes from the
            // chunk id.
            b[at + 28 + std::size_t(i)] = std::uint8_t(scale >> (8 * i));
            b[at + 32 + std::size_t(i)] = std::uint8_t(rate >> (8 * i));
        }
        write_all(out, b);
        return;
    }
    fail("no video stream header");
}

const std::vector<MovedClock>& moved_clocks() {
    namespace fs = std::filesystem;
    // Built once on first call. TS shifts are in 90 kHz ticks: 36000 × 90000 is ten hours and
    // 225000 is 2.5 s.
    static const std::vector<MovedClock> clocks = {
        {"one video PES ten hours late", "ts",
         [](const fs::path& clean, const fs::path& patched) { shift_video_pes(clean, patched, 30, 30, 36000LL * 90000); }},
        // So near the end that the file's last packet is read before its picture comes out.
        {"the third last video PES ten hours late", "ts",
         [](const fs::path& clean, const fs::path& patched) { shift_video_pes(clean, patched, 37, 37, 36000LL * 90000); }},
        {"one video PES ten hours early", "ts",
         [](const fs::path& clean, const fs::path& patched) { shift_video_pes(clean, patched, 30, 30, -36000LL * 90000); }},
        // A splice: from the 20th picture on the clock runs 2.5 s behind.
        {"the clock going back", "ts",
         [](const fs::path& clean, const fs::path& patched) { shift_video_pes(clean, patched, 20, 40, -225000); }},
        // FLV's 32-bit millisecond clock read across 0: 49.7 days on.
        {"a wrapped FLV clock", "flv",
         [](const fs::path& clean, const fs::path& patched) { shift_flv_video_tags(clean, patched, 20, -2500); }},
        // A block 20 s late, which the muxer took up into the header's duration.
        {"one Matroska block late", "mkv",
         [](const fs::path& clean, const fs::path& patched) { shift_matroska_block(clean, patched, 30, 20000, 21000.0); }},
    };
    return clocks;
}

std::pair<std::filesystem::path, std::filesystem::path> write_moved_clock(const MovedClock& clock,
                                                                          const std::filesystem::path& dir) {
    // The clean file is named "<name> clean.<ext>" and the patched one "<name>.<ext>", both in
    // dir; the clean one is written with default options first, then patched into the other.
    const std::filesystem::path clean = dir / (std::string(clock.name) + " clean." + clock.container);
    const std::filesystem::path patched = dir / (std::string(clock.name) + "." + clock.container);
    write_transport_stream(clean, {});
    clock.patch(clean, patched);
    return {clean, patched};
}

}  // namespace fqc::testing
