#include "framequill_mov/reader.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <system_error>

#include "framequill_mov/atoms.hpp"
#include "framequill_mov/fqcf.hpp"
#include "framequill_codec/storage.hpp"

namespace fqc::mov {

namespace {

bool has_child(const std::vector<Box>& boxes, std::string_view type) {
    return std::any_of(boxes.begin(), boxes.end(), [&](const Box& b) { return b.type == type; });
}

bool is_fqc_code(std::string_view type) {
    return type == "FQ08" || type == "FQ06" || type == "FQH4" || type == "FQ10";
}

// mdat payload ranges come in file order and never overlap, so one binary search finds the
// only range that could hold a span.
bool inside_mdat(const std::vector<FileRange>& mdat, std::uint64_t start, std::uint64_t end) {
    auto after = std::upper_bound(mdat.begin(), mdat.end(), start,
                                  [](std::uint64_t at, const FileRange& r) { return at < r.start; });
    if (after == mdat.begin()) return false;
    const FileRange& range = *(after - 1);
    return start >= range.start && end <= range.end;
}

}  // namespace

bool is_fqc(const std::filesystem::path& path) {
    auto file = File::open_read(path);
    if (!file) return false;
    auto top = read_boxes(*file);
    if (!top) return false;
    auto boxes = atoms(top->moov);
    if (!boxes) return false;
    for (const Box& trak : *boxes) {
        if (trak.type != "trak") continue;
        auto mdia = child(trak.payload, "mdia");
        if (!mdia) continue;
        auto minf = child(*mdia, "minf");
        if (!minf) continue;
        auto stbl = child(*minf, "stbl");
        if (!stbl) continue;
        auto stsd = child(*stbl, "stsd");
        if (!stsd || stsd->size() < 8) continue;
        auto entries = atoms(stsd->subspan(8));
        if (!entries) continue;
        for (const Box& entry : *entries)
            if (is_fqc_code(entry.type)) return true;
    }
    return false;
}

Result<Reader> Reader::open(const std::filesystem::path& path) {
    Reader reader;
    FQ_TRY(file, File::open_read(path));
    FQ_TRY(top, read_boxes(file));
    FQ_TRY(moov, atoms(top.moov));

    ByteView video;
    ByteView video_mdia;
    bool found = false;
    for (const Box& trak : moov) {
        if (trak.type != "trak") continue;
        FQ_TRY(mdia, child(trak.payload, "mdia"));
        FQ_TRY(hdlr, child(mdia, "hdlr"));
        if (hdlr.size() < 12 || as_text(hdlr.subspan(8, 4)) != "vide") continue;
        if (found) return fail("Multiple FQC video tracks");
        found = true;
        video = trak.payload;
        video_mdia = mdia;
    }
    if (!found) return fail("No FQC video track");
    FQ_TRY(track_boxes, atoms(video));
    if (has_child(track_boxes, "edts")) return fail("FQC edited timelines are unsupported");

    FQ_TRY(minf, child(video_mdia, "minf"));
    FQ_TRY(stbl, child(minf, "stbl"));
    FQ_TRY(stsd, child(stbl, "stsd"));
    if (stsd.size() < 4) return fail("Truncated MOV field");
    if (get32(stsd, 0) != 0) return fail("Invalid FQC sample descriptions");
    if (stsd.size() < 8) return fail("Truncated MOV field");
    if (get32(stsd, 4) != 1) return fail("Invalid FQC sample descriptions");
    auto entries = atoms(stsd.subspan(8));
    if (!entries || entries->size() != 1) return fail("Invalid FQC sample entry");
    const Box entry = entries->front();

    const auto profile = profile_from_sample_entry(entry.type);
    if (!profile) {
        if (entry.type == "FQ10") return fail(legacy_codec_error);
        return fail("Not an FQC MOV codec");
    }
    if (entry.payload.size() < 78 || get16(entry.payload, 6) != 1) return fail("Invalid FQC visual entry");
    auto fqcf = child(entry.payload.subspan(78), "fqcf");
    if (!fqcf && fqcf.error().message != "Missing MOV atom") return std::unexpected(fqcf.error());
    const auto fields = fqcf ? parse_fqcf(*fqcf) : std::nullopt;
    if (!fields) return fail("Unsupported FQC MOV version");

    FQ_TRY(mdhd, child(video_mdia, "mdhd"));
    if (mdhd.size() < 4) return fail("Truncated MOV field");
    if (get32(mdhd, 0) != 0x01000000) return fail("Invalid FQC timing version");

    FQ_TRY(stts, child(stbl, "stts"));
    if (stts.size() != 16 || get32(stts, 0) != 0 || get32(stts, 4) != 1)
        return fail("FQC requires constant frame timing");
    const std::uint32_t frames = get32(stts, 8);
    const std::uint32_t delta = get32(stts, 12);
    if (frames < 1 || frames > max_samples) return fail("Invalid FQC frame count");

    if (mdhd.size() < 24) return fail("Truncated MOV field");
    Metadata& meta = reader.meta_;
    meta.width = get16(entry.payload, 24);
    meta.height = get16(entry.payload, 26);
    meta.fps_num = get32(mdhd, 20);
    meta.fps_den = delta;
    meta.alpha_depth = fields->alpha_depth;
    meta.transfer = fields->transfer;
    meta.primaries = fields->primaries;
    meta.profile = *profile;
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());

    if (mdhd.size() < 32) return fail("Truncated MOV field");
    if (get64(mdhd, 24) != std::uint64_t{frames} * delta) return fail("FQC duration mismatch");

    FQ_TRY(stsc, child(stbl, "stsc"));
    const Bytes expected_stsc = words({0, 1, 1, 1, 1});
    if (!std::ranges::equal(stsc, expected_stsc)) return fail("Unsupported FQC chunk table");

    FQ_TRY(table_boxes, atoms(stbl));
    if (has_child(table_boxes, "stss") || has_child(table_boxes, "ctts"))
        return fail("Unsupported FQC sample timing");

    FQ_TRY(stsz, child(stbl, "stsz"));
    FQ_TRY(co64, child(stbl, "co64"));
    if (stsz.size() != 12 + 4 * std::uint64_t{frames} || get32(stsz, 0) != 0 || get32(stsz, 4) != 0 ||
        get32(stsz, 8) != frames || co64.size() != 8 + 8 * std::uint64_t{frames} || get32(co64, 0) != 0 ||
        get32(co64, 4) != frames)
        return fail("Invalid FQC sample tables");

    auto fqca = child(top.moov, "fqca");
    if (!fqca || fqca->size() != 16) return fail("Invalid FQC audio region");
    reader.audio_offset_ = get64(*fqca, 0);
    reader.audio_length_ = get64(*fqca, 8);
    if (reader.audio_offset_ > std::numeric_limits<std::uint64_t>::max() - reader.audio_length_)
        return fail("Audio bounds overflow");

    const std::uint64_t max_sample = meta.max_packet_bytes() + 4;
    reader.samples_.reserve(frames);
    std::uint64_t previous_end = 0;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const std::uint64_t offset = get64(co64, 8 + 8 * std::size_t{i});
        const std::uint32_t size = get32(stsz, 12 + 4 * std::size_t{i});
        if (offset > std::numeric_limits<std::uint64_t>::max() - size) return fail("Sample bounds overflow");
        const std::uint64_t end = offset + size;
        if (size < 4 || size > max_sample || !inside_mdat(top.mdat, offset, end) ||
            (i > 0 && offset != previous_end) || end > reader.audio_offset_)
            return fail("Invalid FQC sample bounds");
        reader.samples_.push_back(Sample{offset, size});
        previous_end = end;
    }
    if (previous_end != reader.audio_offset_ ||
        !inside_mdat(top.mdat, reader.audio_offset_, reader.audio_offset_ + reader.audio_length_))
        return fail("Invalid FQC media extent");

    reader.file_ = std::move(file);
    return reader;
}

Result<Words> Reader::packet(std::uint64_t index) const {
    if (index >= samples_.size()) return fail("FQC frame out of range");
    const Sample& sample = samples_[index];
    std::uint8_t header[sample_header_size];
    if (auto ok = file_.read_at(sample.offset, header); !ok) return std::unexpected(ok.error());
    if (header[0] > storage_fqz4 || header[1] != 0 || header[2] != 0 || header[3] != 0)
        return fail("Invalid FQC sample version/flags");
    // open() bounded every size by the largest legal packet.
    const std::uint64_t payload_offset = sample.offset + sample_header_size;
    if (header[0] == storage_raw)
        return unpack_raw_storage(meta_, sample.size - sample_header_size, [&](std::span<std::uint8_t> words) {
            return file_.read_at(payload_offset, words);
        });
    Bytes payload(sample.size - sample_header_size);
    if (auto ok = file_.read_at(payload_offset, payload); !ok) return std::unexpected(ok.error());
    return unpack_storage(meta_, payload, true);
}

Result<Metadata> Reader::frame_meta(std::uint64_t index) const {
    if (index >= samples_.size()) return fail("FQC frame out of range");
    return meta_;
}

Status Reader::extract_audio(const std::filesystem::path& path) const {
    auto out = File::create_exclusive(path);
    if (!out) return std::unexpected(out.error());
    const auto copy = [&]() -> Status {
        Bytes buffer(1 << 20);
        std::uint64_t copied = 0;
        while (copied < audio_length_) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), audio_length_ - copied));
            auto got = file_.read_some_at(audio_offset_ + copied, std::span(buffer.data(), want));
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return fail("Truncated FQC audio");
            if (auto ok = out->write_at(copied, ByteView(buffer.data(), *got)); !ok) return ok;
            copied += *got;
        }
        return {};
    };
    Status result = copy();
    out->close();
    if (!result) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return result;
}

}  // namespace fqc::mov
