#include "framequill_mov/writer.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "framequill_codec/colour_names.hpp"
#include "framequill_codec/foreign_codes.hpp"
#include "framequill_mov/companion.hpp"
#include "framequill_mov/fqcf.hpp"
#include "framequill_codec/frame.hpp"
#include "framequill_codec/storage.hpp"

namespace fqc::mov {

namespace {

constexpr std::size_t max_compressor_name = 31;
constexpr std::uint32_t unity_matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

void put_matrix(Bytes& out) {
    for (const std::uint32_t v : unity_matrix) put32(out, v);
}

void put_zeros(Bytes& out, std::size_t count) { out.insert(out.end(), count, 0); }

Bytes sample_entry(const Metadata& meta, const std::optional<CustomCodec>& custom) {
    const std::string_view name = custom ? std::string_view(custom->name) : profile_name(meta.profile);
    Bytes body;
    put_zeros(body, 6);
    put16(body, 1);
    put_zeros(body, 16);
    put16(body, static_cast<std::uint16_t>(meta.width));
    put16(body, static_cast<std::uint16_t>(meta.height));
    put32(body, 0x00480000);
    put32(body, 0x00480000);
    put32(body, 0);
    put16(body, 1);
    body.push_back(static_cast<std::uint8_t>(name.size()));
    append(body, as_bytes(name));
    put_zeros(body, 31 - name.size());
    put16(body, 0x0020);
    put16(body, 0xFFFF);
    if (!custom) append(body, atom("fqcf", fqcf_payload({meta.alpha_depth, meta.transfer, meta.primaries})));
    Bytes colr;
    append(colr, as_bytes("nclx"));
    // NotchLC's planes are BT.709 YCbCr by definition: its movie says so in full, taking
    // BT.709 for the primaries and transfer its source did not name, so that every reader,
    // ours included, finds complete colour.
    const bool notch = custom && custom->fourcc == "nclc";
    const std::uint32_t primaries = notch && meta.primaries == code_of(Primaries::unknown) ? code_of(Primaries::bt709)
                                                                                          : meta.primaries;
    const std::uint32_t transfer = notch && meta.transfer == code_of(Transfer::unknown) ? code_of(Transfer::bt709)
                                                                                       : meta.transfer;
    put16(colr, colour_iso(primaries_names, primaries));
    put16(colr, colour_iso(transfer_names, transfer));
    put16(colr, notch ? 1 : 0);
    colr.push_back(0x80);
    append(body, atom("colr", colr));
    return atom(custom ? std::string_view(custom->fourcc) : sample_entry_code(meta.profile), body);
}

Bytes sample_table(const Metadata& meta, std::span<const Sample> samples, const std::optional<CustomCodec>& custom) {
    const auto frames = static_cast<std::uint32_t>(samples.size());
    Bytes stsd = words({0, 1});
    append(stsd, sample_entry(meta, custom));
    Bytes stsz = words({0, 0, frames});
    Bytes co64 = words({0, frames});
    stsz.reserve(stsz.size() + 4 * samples.size());
    co64.reserve(co64.size() + 8 * samples.size());
    for (const Sample& s : samples) {
        put32(stsz, s.size);
        put64(co64, s.offset);
    }
    Bytes stbl = atom("stsd", stsd);
    append(stbl, atom("stts", words({0, 1, frames, meta.fps_den})));
    append(stbl, atom("stsc", words({0, 1, 1, 1, 1})));
    append(stbl, atom("stsz", stsz));
    append(stbl, atom("co64", co64));
    return atom("stbl", stbl);
}

Bytes media(const Metadata& meta, std::span<const Sample> samples, const std::optional<CustomCodec>& custom) {
    Bytes mdhd;
    put32(mdhd, 0x01000000);
    put64(mdhd, 0);
    put64(mdhd, 0);
    put32(mdhd, meta.fps_num);
    put64(mdhd, std::uint64_t{samples.size()} * meta.fps_den);
    put16(mdhd, 0x55C4);
    put16(mdhd, 0);

    Bytes hdlr = words({0, 0});
    append(hdlr, as_bytes("vide"));
    put_zeros(hdlr, 12);
    append(hdlr, as_bytes(std::string_view("Framequill\0", 11)));

    Bytes dref = words({0, 1});
    append(dref, atom("url ", words({1})));

    Bytes minf = atom("vmhd", words({1, 0, 0}));
    append(minf, atom("dinf", atom("dref", dref)));
    append(minf, sample_table(meta, samples, custom));

    Bytes mdia = atom("mdhd", mdhd);
    append(mdia, atom("hdlr", hdlr));
    append(mdia, atom("minf", minf));
    return atom("mdia", mdia);
}

std::uint64_t video_milliseconds(const Metadata& meta, std::size_t frames) {
    // Valid metadata bounds this far below 2^64 (10^7 frames at no less than 0.01 fps).
    return to_milliseconds(std::uint64_t{frames} * meta.fps_den, meta.fps_num).value_or(0);
}

}  // namespace

std::optional<std::uint64_t> to_milliseconds(std::uint64_t duration, std::uint64_t timescale) {
    if (timescale == 0) return std::nullopt;
    const unsigned __int128 ms = static_cast<unsigned __int128>(duration) * 1000 / timescale;
    if (ms > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

Bytes video_track(const Metadata& meta, std::span<const Sample> samples, const std::optional<CustomCodec>& custom) {
    Bytes tkhd;
    put32(tkhd, 0x01000007);
    put64(tkhd, 0);
    put64(tkhd, 0);
    put32(tkhd, 1);
    put32(tkhd, 0);
    put64(tkhd, video_milliseconds(meta, samples.size()));
    put_zeros(tkhd, 16);
    put_matrix(tkhd);
    put32(tkhd, meta.width << 16);
    put32(tkhd, meta.height << 16);

    Bytes trak = atom("tkhd", tkhd);
    append(trak, media(meta, samples, custom));
    return atom("trak", trak);
}

Writer::Writer(File file, const Metadata& meta, std::optional<CustomCodec> custom)
    : custom_(std::move(custom)), meta_(meta), file_(std::move(file)) {}

Result<Writer> Writer::create(const std::filesystem::path& path, const Metadata& meta) {
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    auto file = File::create_exclusive(path);
    if (!file) return std::unexpected(file.error());
    Bytes head = atom("ftyp", Bytes{'q', 't', ' ', ' ', 0, 0, 0, 0, 'q', 't', ' ', ' '});
    append(head, words({1}));
    append(head, as_bytes("mdat"));
    put64(head, 0);
    if (auto ok = file->write_at(0, head); !ok) return std::unexpected(ok.error());
    return Writer(std::move(*file), meta, std::nullopt);
}

Result<Writer> Writer::create_custom(const std::filesystem::path& path, const Metadata& meta, std::string_view fourcc,
                                     std::string_view name) {
    const ForeignCode* code = find_foreign_code(fourcc);
    if (!code || !code->written || name.size() > max_compressor_name)
        return fail("Invalid custom codec description");
    auto writer = create(path, meta);
    if (writer) writer->custom_ = CustomCodec{std::string(fourcc), std::string(name)};
    return writer;
}

Status Writer::append_sample(ByteView head, ByteView body) {
    if (!file_.is_open()) return fail("FQC movie writer is already finished");
    if (stopped_) return std::unexpected(*stopped_);
    auto written = file_.write_at(end_, head);
    if (written) written = file_.write_at(end_ + head.size(), body);
    if (!written) {
        // A finished movie must never hold a torn sample: cut it off, or refuse everything after.
        if (!file_.truncate(end_))
            stopped_ = Error{"FQC movie writer stopped after a failed write"};
        return written;
    }
    samples_.push_back(Sample{end_, static_cast<std::uint32_t>(head.size() + body.size())});
    end_ += head.size() + body.size();
    return {};
}

Status Writer::push_packet(std::span<const std::uint32_t> words) {
    if (custom_) return fail("FQC packets cannot be written to a custom codec movie");
    if (auto ok = validate_packet(meta_, words); !ok) return ok;
    if (samples_.size() >= max_samples) return fail("Too many FQC frames");
    const StoredPayload payload = pack_storage(meta_, words);
    const auto header = sample_header(payload.compressed);
    return append_sample(header, payload.bytes);
}

Status Writer::push_sample(ByteView sample) {
    if (!custom_ || sample.empty() || sample.size() > std::numeric_limits<std::uint32_t>::max() ||
        samples_.size() >= max_samples)
        return fail("Invalid custom video sample");
    return append_sample({}, sample);
}

Status Writer::push(std::span<const std::uint16_t> rgba16) {
    auto words = encode_frame(meta_, rgba16);
    if (!words) return std::unexpected(words.error());
    return push_packet(*words);
}

Status Writer::finish(const std::optional<std::filesystem::path>& companion) && {
    Status result = finish_open(companion);
    file_.close();
    return result;
}

Status Writer::finish_open(const std::optional<std::filesystem::path>& companion) {
    if (!file_.is_open()) return fail("FQC movie writer is already finished");
    if (stopped_) return std::unexpected(*stopped_);
    if (samples_.empty()) return fail("Source contains no video frames");
    const std::uint64_t audio_offset = end_;
    const std::uint64_t video_ms = video_milliseconds(meta_, samples_.size());

    EmbeddedAudio audio;
    if (companion) {
        auto embedded = embed_companion(file_, audio_offset, *companion);
        if (!embedded) return std::unexpected(embedded.error());
        audio = std::move(*embedded);
    }
    const std::uint64_t end = audio_offset + audio.length;

    Bytes mvhd = time_header(std::max(video_ms, audio.duration_ms));
    put32(mvhd, 0x00010000);
    put16(mvhd, 0x0100);
    put_zeros(mvhd, 10);
    put_matrix(mvhd);
    put_zeros(mvhd, 24);
    put32(mvhd, static_cast<std::uint32_t>(2 + audio.tracks.size()));

    Bytes moov = atom("mvhd", mvhd);
    append(moov, video_track(meta_, samples_, custom_));
    for (const Bytes& track : audio.tracks) {
        if (moov.size() + track.size() > max_moov_payload) return fail("FQC MOV metadata too large");
        append(moov, track);
    }
    Bytes fqca;
    put64(fqca, audio_offset);
    put64(fqca, audio.length);
    append(moov, atom("fqca", fqca));
    if (moov.size() > max_moov_payload) return fail("FQC MOV metadata too large");

    Bytes mdat_size;
    put64(mdat_size, end - mdat_start_);
    if (auto ok = file_.write_at(mdat_start_ + 8, mdat_size); !ok) return ok;
    if (auto ok = file_.write_at(end, atom("moov", moov)); !ok) return ok;
    return file_.sync();
}

}  // namespace fqc::mov
