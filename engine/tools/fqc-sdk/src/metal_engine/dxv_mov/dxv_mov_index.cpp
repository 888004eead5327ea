#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

#include "framequill_bytes/fourcc.hpp"
#include "metal_engine/dxv_mov/dxv_mov.hpp"

namespace fqc::mov {

namespace {

constexpr std::uint32_t kVersion1 = 0x01000000;
constexpr std::uint32_t kUnitRate = 0x00010000;
constexpr std::uint64_t kMaxSamples = 5'000'000;
constexpr std::uint64_t kMinSampleSize = 12;
constexpr std::int64_t kMaxLeadingFrames = 60'000;

std::unexpected<Error> check(int number) { return std::unexpected(table_check(number)); }

struct EditList {
    std::uint64_t leading_delay = 0;
    std::uint64_t edit_duration = 0;
};

Result<std::optional<EditList>> read_edit_list(ByteView trak) {
    FQ_TRY(edts, optional(trak, fourcc_chars("edts")));
    if (!edts) return std::optional<EditList>{};
    FQ_TRY(elst, child(*edts, fourcc_chars("elst")));
    FQ_TRY(count, u32be(elst, 4));
    if (count != 1 && count != 2) return check(166);
    FQ_TRY(version, u32be(elst, 0));
    if (version != 0 && version != kVersion1) return fail("Unsupported MOV edit version");
    const bool wide = version == kVersion1;
    const std::uint64_t entry_size = wide ? 20 : 12;
    struct Entry {
        std::uint64_t duration;
        std::int64_t media_time;
        std::uint32_t rate;
    };
    auto entry = [&](std::uint64_t i) -> Result<Entry> {
        const std::uint64_t at = 8 + i * entry_size;
        if (wide) {
            FQ_TRY(duration, u64be(elst, at));
            FQ_TRY(media, u64be(elst, at + 8));
            FQ_TRY(rate, u32be(elst, at + 16));
            return Entry{duration, static_cast<std::int64_t>(media), rate};
        }
        FQ_TRY(duration, u32be(elst, at));
        FQ_TRY(media, u32be(elst, at + 4));
        FQ_TRY(rate, u32be(elst, at + 8));
        return Entry{duration, static_cast<std::int32_t>(media), rate};
    };
    EditList edits;
    if (count == 2) {
        FQ_TRY(empty, entry(0));
        if (empty.media_time != -1 || empty.rate != kUnitRate) return check(191);
        edits.leading_delay = empty.duration;
    }
    FQ_TRY(last, entry(count - 1));
    if (last.media_time != 0 || last.rate != kUnitRate) return check(195);
    edits.edit_duration = last.duration;
    return std::optional<EditList>{edits};
}

// Version word, then the timescale of an mdhd or mvhd payload.
Result<std::uint32_t> timescale(ByteView header, const char* unsupported) {
    FQ_TRY(version, u32be(header, 0));
    if (version != 0 && version != kVersion1) return fail(unsupported);
    return u32be(header, version == 0 ? 12 : 20);
}

// Only self-contained media: one `alis` or `url ` entry with the self-reference flag.
Status check_data_reference(ByteView minf) {
    FQ_TRY(dinf, child(minf, fourcc_chars("dinf")));
    FQ_TRY(dref, child(dinf, fourcc_chars("dref")));
    if (dref.size() < 8) return fail("truncated dref");
    if (*u32be(dref, 0) != 0 || *u32be(dref, 4) != 1) return check(207);
    FQ_TRY(entries, atom_list(dref.subspan(8)));
    if (entries.size() != 1 || (entries[0].type != fourcc_chars("alis") && entries[0].type != fourcc_chars("url ")) ||
        entries[0].payload.size() != 4 || *u32be(entries[0].payload, 0) != 1)
        return check(209);
    return {};
}

struct SampleDescription {
    std::uint32_t width;
    std::uint32_t height;
};

Result<SampleDescription> read_sample_description(ByteView stbl, std::span<const FourCc> formats) {
    FQ_TRY(stsd, child(stbl, fourcc_chars("stsd")));
    if (stsd.size() < 8) return fail("truncated stsd");
    if (*u32be(stsd, 0) != 0 || *u32be(stsd, 4) != 1) return check(217);
    FQ_TRY(entries, atom_list(stsd.subspan(8)));
    if (entries.size() != 1 || std::find(formats.begin(), formats.end(), entries[0].type) == formats.end())
        return check(219);
    const ByteView entry = entries[0].payload;
    if (entry.size() < 78 || *u16be(entry, 6) != 1) return check(221);
    const std::uint16_t width = *u16be(entry, 24);
    const std::uint16_t height = *u16be(entry, 26);
    if (width == 0 || height == 0) return check(224);
    return SampleDescription{width, height};
}

struct SampleTables {
    ByteView stsz, stsc, chunk_offsets;
    std::uint32_t constant_size = 0;
    std::uint64_t samples = 0;
    std::uint32_t chunk_entries = 0;
    std::uint32_t chunk_offset_count = 0;
    bool wide_offsets = false;
    std::uint32_t stsc_entries = 0;
};

Result<SampleTables> read_sample_tables(ByteView stbl, std::uint64_t file_length) {
    SampleTables t;
    FQ_TRY(ctts, optional(stbl, fourcc_chars("ctts")));
    if (ctts) {
        FQ_TRY(count, table(*ctts, 8));
        for (std::uint64_t j = 0; j < count; ++j)
            if (*u32be(*ctts, 12 + 8 * j) != 0) return check(229);
    }

    FQ_TRY(stsz, child(stbl, fourcc_chars("stsz")));
    FQ_TRY(stsz_version, u32be(stsz, 0));
    if (stsz_version != 0) return check(233);
    FQ_TRY(constant_size, u32be(stsz, 4));
    FQ_TRY(samples, u32be(stsz, 8));
    if (samples == 0 || samples > kMaxSamples || samples > file_length / 12) return check(236);
    if (constant_size == 0 && (stsz.size() - 12) / 4 < samples) return check(238);
    t.stsz = stsz;
    t.constant_size = constant_size;
    t.samples = samples;

    FQ_TRY(stss, optional(stbl, fourcc_chars("stss")));
    if (stss) {
        FQ_TRY(count, table(*stss, 4));
        if (count != samples) return check(241);
        for (std::uint64_t j = 1; j <= count; ++j)
            if (*u32be(*stss, 4 + 4 * j) != j) return check(243);
    }

    FQ_TRY(stsc, child(stbl, fourcc_chars("stsc")));
    FQ_TRY(stsc_entries, table(stsc, 12));
    if (stsc_entries == 0 || *u32be(stsc, 8) != 1) return check(248);
    t.stsc = stsc;
    t.stsc_entries = stsc_entries;

    FQ_TRY(stco, optional(stbl, fourcc_chars("stco")));
    FQ_TRY(co64, optional(stbl, fourcc_chars("co64")));
    if (stco.has_value() == co64.has_value()) return fail("missing or ambiguous chunk offsets");
    t.wide_offsets = co64.has_value();
    t.chunk_offsets = t.wide_offsets ? *co64 : *stco;
    FQ_TRY(chunks, table(t.chunk_offsets, t.wide_offsets ? 8 : 4));
    if (chunks == 0 || chunks > samples) return check(255);
    t.chunk_offset_count = chunks;

    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < stsc_entries; ++i) {
        const std::uint32_t first = *u32be(stsc, 8 + 12 * i);
        const std::uint32_t per_chunk = *u32be(stsc, 12 + 12 * i);
        const std::uint32_t description = *u32be(stsc, 16 + 12 * i);
        if (first <= previous || first > chunks || per_chunk == 0 || description != 1) return check(259);
        previous = first;
    }
    return t;
}

Result<std::vector<PacketIndexEntry>> place_samples(const SampleTables& t, std::uint64_t file_length) {
    std::vector<PacketIndexEntry> entries;
    entries.reserve(t.samples);
    std::uint64_t stsc_index = 0;
    for (std::uint64_t chunk = 1; chunk <= t.chunk_offset_count; ++chunk) {
        if (stsc_index + 1 < t.stsc_entries && *u32be(t.stsc, 8 + 12 * (stsc_index + 1)) == chunk) ++stsc_index;
        const std::uint64_t per_chunk = *u32be(t.stsc, 12 + 12 * stsc_index);
        if (per_chunk > t.samples - entries.size()) return check(274);
        std::uint64_t offset = t.wide_offsets ? *u64be(t.chunk_offsets, 8 + 8 * (chunk - 1))
                                              : *u32be(t.chunk_offsets, 8 + 4 * (chunk - 1));
        for (std::uint64_t s = 0; s < per_chunk; ++s) {
            const std::uint64_t size =
                t.constant_size != 0 ? t.constant_size : *u32be(t.stsz, 12 + 4 * entries.size());
            if (size < kMinSampleSize || offset > file_length || file_length - offset < size) return check(286);
            entries.push_back({0.0, offset, size});
            offset += size;
        }
    }
    if (entries.size() != t.samples) return check(295);
    return entries;
}

// Assigns presentation times from `stts`; returns the total decode time.
Result<std::uint64_t> assign_times(ByteView stts, std::uint32_t media_timescale, std::vector<PacketIndexEntry>& entries) {
    FQ_TRY(count, table(stts, 8));
    std::uint64_t timed = 0, decode_time = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t samples = *u32be(stts, 8 + 8 * i);
        const std::uint64_t delta = *u32be(stts, 12 + 8 * i);
        if (samples == 0 || samples > entries.size() - timed || delta == 0) return check(303);
        for (std::uint64_t s = 0; s < samples; ++s, ++timed) {
            entries[timed].time = static_cast<double>(decode_time) / media_timescale;
            if (decode_time > UINT64_MAX - delta) return fail("MOV timestamp overflow");
            decode_time += delta;
        }
    }
    if (timed != entries.size()) return check(310);
    return decode_time;
}

Status apply_edit_list(ByteView moov, const EditList& edits, PacketIndex& index) {
    FQ_TRY(mvhd, child(moov, fourcc_chars("mvhd")));
    FQ_TRY(movie_timescale, timescale(mvhd, "unsupported mvhd version"));
    if (movie_timescale == 0) return check(320);
    const double t = movie_timescale;
    const double edit = static_cast<double>(edits.edit_duration);
    if (std::abs(edit - index.duration * t) > 1) {
        // The only extension accepted repeats the last frame once, on a constant frame grid.
        for (std::size_t i = 0; i < index.entries.size(); ++i)
            if (!(std::abs(index.fps * index.entries[i].time - static_cast<double>(i)) < 0.0001)) return check(331);
        if (!(std::abs(edit - index.duration * t - t / index.fps) <= 1)) return check(331);
        if (index.entries.empty()) return fail("Missing final MOV sample");
        PacketIndexEntry last = index.entries.back();
        last.time = index.duration;
        index.entries.push_back(last);
        index.duration += 1 / index.fps;
    }
    if (edits.leading_delay != 0) {
        const double d = static_cast<double>(edits.leading_delay) / t;
        const double frames = index.fps * d;
        const double k = std::round(frames);
        if (!(k >= 1 && k <= kMaxLeadingFrames && std::abs(frames - k) <= 0.1)) return check(341);
        const auto blanks = static_cast<std::size_t>(k);
        for (auto& e : index.entries) e.time += d;
        std::vector<PacketIndexEntry> entries;
        entries.reserve(blanks + index.entries.size());
        for (std::size_t i = 0; i < blanks; ++i) entries.push_back({static_cast<double>(i) / index.fps, 0, 0});
        entries.insert(entries.end(), index.entries.begin(), index.entries.end());
        index.entries = std::move(entries);
        index.duration += d;
    }
    return {};
}

std::string os_error(int code) { return std::system_category().message(code); }

class File {
public:
    explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

    // Reads exactly `size` bytes at `offset`; a short read is an error.
    Status read_at(std::uint64_t offset, std::uint8_t* dst, std::uint64_t size) const {
        while (size > 0) {
            const ssize_t got = ::pread(fd_, dst, size, static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                return fail(os_error(errno));
            }
            if (got == 0) return fail(os_error(EIO));
            dst += got;
            offset += static_cast<std::uint64_t>(got);
            size -= static_cast<std::uint64_t>(got);
        }
        return {};
    }

private:
    int fd_;
};

}  // namespace

Result<PacketIndex> parse_moov_formats(ByteView moov, std::uint64_t file_length, std::span<const FourCc> formats) {
    FQ_TRY(top, atom_list(moov));
    for (const Atom& a : top)
        if (a.type == fourcc_chars("mvex")) return check(151);

    std::optional<ByteView> trak;
    ByteView mdia;
    for (const Atom& a : top) {
        if (a.type != fourcc_chars("trak")) continue;
        FQ_TRY(track_media, child(a.payload, fourcc_chars("mdia")));
        FQ_TRY(hdlr, child(track_media, fourcc_chars("hdlr")));
        if (hdlr.size() <= 11 || *u32be(hdlr, 8) != 0x76696465 /* vide */) continue;
        trak = a.payload;
        mdia = track_media;
        break;
    }
    if (!trak) return fail("no DXV video track");

    FQ_TRY(edits, read_edit_list(*trak));
    FQ_TRY(mdhd, child(mdia, fourcc_chars("mdhd")));
    FQ_TRY(media_timescale, timescale(mdhd, "unsupported mdhd version"));
    if (media_timescale == 0) return check(204);

    FQ_TRY(minf, child(mdia, fourcc_chars("minf")));
    if (auto ok = check_data_reference(minf); !ok) return std::unexpected(ok.error());
    FQ_TRY(stbl, child(minf, fourcc_chars("stbl")));
    FQ_TRY(description, read_sample_description(stbl, formats));
    FQ_TRY(tables, read_sample_tables(stbl, file_length));

    PacketIndex index;
    index.width = description.width;
    index.height = description.height;
    FQ_TRY(entries, place_samples(tables, file_length));
    index.entries = std::move(entries);
    // Timing is looked up only once the samples are placed, so a broken layout reports its own check.
    FQ_TRY(stts, child(stbl, fourcc_chars("stts")));
    FQ_TRY(total, assign_times(stts, media_timescale, index.entries));
    index.duration = static_cast<double>(total) / media_timescale;
    index.fps = static_cast<double>(index.entries.size()) / index.duration;

    if (edits) {
        if (auto ok = apply_edit_list(moov, *edits, index); !ok) return std::unexpected(ok.error());
    }
    return index;
}

Result<PacketIndex> read_index_for_formats(const std::filesystem::path& path, std::span<const FourCc> formats) {
    File file(path);
    if (file.fd() < 0) return fail(os_error(errno));
    const off_t end = ::lseek(file.fd(), 0, SEEK_END);
    if (end < 0) return fail(os_error(errno));
    const auto length = static_cast<std::uint64_t>(end);

    std::uint64_t at = 0;
    while (at < length) {
        const std::uint64_t left = length - at;
        if (left < 8) return check(111);
        std::uint8_t header[16];
        if (auto ok = file.read_at(at, header, 8); !ok) return std::unexpected(ok.error());
        std::uint64_t size = *u32be(header, 0);
        std::uint64_t header_size = 8;
        if (size == 1) {
            if (left < 16) return check(119);
            if (auto ok = file.read_at(at + 8, header + 8, 8); !ok) return std::unexpected(ok.error());
            size = *u64be(header, 8);
            header_size = 16;
        } else if (size == 0) {
            size = left;
        }
        if (size < header_size || size > left) return check(129);
        if (std::memcmp(header + 4, "moov", 4) == 0) {
            const std::uint64_t payload = size - header_size;
            if (payload > kMaxMoovPayload) return check(132);
            std::vector<std::uint8_t> moov(payload);
            if (auto ok = file.read_at(at + header_size, moov.data(), payload); !ok)
                return std::unexpected(ok.error());
            return parse_moov_formats(moov, length, formats);
        }
        at += size;
    }
    return fail("no MOV moov atom");
}

Status check_probe_agreement(const PacketIndex& index, std::uint32_t width, std::uint32_t height, double fps,
                             const char* mismatch, const char* uneven) {
    // Negated comparisons, so that a NaN rate is refused too.
    if (index.width != width || index.height != height || !(std::abs(index.fps - fps) <= 0.001)) return fail(mismatch);
    for (std::size_t k = 0; k < index.entries.size(); ++k)
        if (!(std::abs(fps * index.entries[k].time - static_cast<double>(k)) <= 0.1)) return fail(uneven);
    return {};
}

}  // namespace fqc::mov
