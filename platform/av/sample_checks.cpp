#include "platform/av/sample_checks.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace av::detail {

namespace {

// A header the sample ends inside names more than the sample holds.
std::optional<std::size_t> cut_header(std::size_t size) { return size + 1; }

std::optional<std::size_t> adts_bytes(const std::uint8_t* p, std::size_t size) {
    if (p[0] != 0xff || (size >= 2 && (p[1] & 0xf6) != 0xf0)) return std::nullopt;
    if (size < 6) return cut_header(size);
    return std::size_t((p[3] & 3) << 11 | p[4] << 3 | p[5] >> 5);
}

std::optional<std::size_t> loas_bytes(const std::uint8_t* p, std::size_t size) {
    if (p[0] != 0x56 || (size >= 2 && (p[1] & 0xe0) != 0xe0)) return std::nullopt;
    if (size < 3) return cut_header(size);
    return std::size_t(((p[1] & 0x1f) << 8 | p[2]) + 3);
}

std::optional<std::size_t> mpeg_audio_bytes(const std::uint8_t* p, std::size_t size) {
    if (p[0] != 0xff || (size >= 2 && (p[1] & 0xe0) != 0xe0)) return std::nullopt;
    if (size < 4) return cut_header(size);
    const int version = p[1] >> 3 & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = 3 - (p[1] >> 1 & 3);  // 0: layer I, 1: II, 2: III
    const int rate_index = p[2] >> 4, frequency_index = p[2] >> 2 & 3, padding = p[2] >> 1 & 1;
    // Free format (index 0) names no length.
    if (version == 1 || layer == 3 || rate_index == 0 || rate_index == 15 || frequency_index == 3) return std::nullopt;
    static constexpr std::uint16_t kbits[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr int frequencies[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const std::size_t bits = std::size_t(kbits[mpeg1 ? 0 : 1][layer][rate_index]) * 1000;
    const std::size_t frequency = std::size_t(frequencies[frequency_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2));
    if (layer == 0) return (12 * bits / frequency + std::size_t(padding)) * 4;
    return (layer == 2 && !mpeg1 ? 72 : 144) * bits / frequency + std::size_t(padding);
}

std::optional<std::size_t> ac3_bytes(const std::uint8_t* p, std::size_t size) {
    if (p[0] != 0x0b || (size >= 2 && p[1] != 0x77)) return std::nullopt;
    if (size < 6) return cut_header(size);
    const int bitstream_id = p[5] >> 3;
    if (bitstream_id > 16) return std::nullopt;
    // E-AC-3 names its length in 16-bit words.
    if (bitstream_id > 10) return std::size_t(((p[2] & 7) << 8 | p[3]) + 1) * 2;
    const int frequency_code = p[4] >> 6, size_code = p[4] & 0x3f;
    if (frequency_code == 3 || size_code >= 38) return std::nullopt;
    static constexpr std::size_t kbits[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160,
                                              192, 224, 256, 320, 384, 448, 512, 576, 640};
    static constexpr std::size_t frequencies[3] = {48000, 44100, 32000};
    // 1536 samples a frame; at 44.1 kHz odd size codes carry one word more.
    const std::size_t words = kbits[size_code / 2] * 96000 / frequencies[frequency_code] +
                              (frequency_code == 1 ? std::size_t(size_code & 1) : 0);
    return words * 2;
}

std::optional<std::size_t> dts_bytes(const std::uint8_t* p, std::size_t size) {
    static constexpr std::uint8_t sync[4] = {0x7f, 0xfe, 0x80, 0x01};
    if (std::memcmp(p, sync, std::min<std::size_t>(size, 4)) != 0) return std::nullopt;
    if (size < 8) return cut_header(size);
    return std::size_t((p[5] & 3) << 12 | p[6] << 4 | p[7] >> 4) + 1;
}

// Start codes lie three bytes apart at least.
constexpr std::size_t smallest_start_coded_unit = 3;

std::size_t start_coded_units(const std::uint8_t* data, std::size_t size) {
    std::size_t count = 0;
    const std::uint8_t* at = data;
    const std::uint8_t* const end = data + size;
    while (end - at >= 3) {
        const auto* one = static_cast<const std::uint8_t*>(std::memchr(at + 2, 1, std::size_t(end - at - 2)));
        if (!one) break;
        if (one[-1] == 0 && one[-2] == 0) {
            ++count;
            at = one + 1;
        } else {
            at = one - 1;
        }
    }
    return count;
}

std::size_t length_prefixed_units(const std::uint8_t* data, std::size_t size, std::size_t length_size) {
    std::size_t count = 0, at = 0;
    while (size - at > length_size) {
        std::size_t length = 0;
        for (std::size_t i = 0; i < length_size; ++i) length = length << 8 | data[at + i];
        at += length_size;
        ++count;
        if (length > size - at) break;
        at += length;
    }
    return count;
}

// The NAL length field's size where the stream's configuration is an avcC or hvcC record (as
// FFmpeg's decoders tell them from Annex B), else 0.
std::size_t nal_length_size(const AVCodecParameters& par) {
    const std::uint8_t* e = par.extradata;
    const int n = e ? par.extradata_size : 0;
    if (par.codec_id == AV_CODEC_ID_H264 && n > 0 && e[0] == 1) return n >= 5 ? std::size_t(e[4] & 3) + 1 : 4;
    if (par.codec_id == AV_CODEC_ID_HEVC && n > 3 && (e[0] != 0 || e[1] != 0 || e[2] > 1)) {
        return n >= 23 ? std::size_t(e[21] & 3) + 1 : 4;
    }
    return 0;
}

bool split_into_nal_units(AVCodecID codec) { return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC; }

// NAL units a picture's slices lie among: parameter sets, messages, delimiters and fillers, rarely
// more than a handful; the longest run of other units a raw stream may hold.
constexpr std::size_t most_units_between_pictures = 4096;
// More pictures than FFmpeg's probe decodes of an H.264 stream (7 to 20, by its reordering).
constexpr std::size_t probed_pictures = 32;

}  // namespace

bool audio_format_unknown(const AVCodecParameters& par) { return par.sample_rate <= 0 || par.ch_layout.nb_channels <= 0; }

std::optional<std::size_t> framed_audio_bytes(AVCodecID codec, const std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size == 0) return std::nullopt;
    switch (codec) {
        case AV_CODEC_ID_AAC: return adts_bytes(data, size);
        case AV_CODEC_ID_AAC_LATM: return loas_bytes(data, size);
        case AV_CODEC_ID_MP1:
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3: return mpeg_audio_bytes(data, size);
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3: return ac3_bytes(data, size);
        case AV_CODEC_ID_DTS: return dts_bytes(data, size);
        default: return std::nullopt;
    }
}

bool short_of_its_bytes(const AVCodecParameters& par, const AVPacket& packet) {
    if (packet.size <= 0) return false;
    const std::size_t size = std::size_t(packet.size);
    if (const auto named = framed_audio_bytes(par.codec_id, packet.data, size)) return *named > size;
    return (packet.flags & AV_PKT_FLAG_CORRUPT) != 0;
}

bool CutTails::watch(int stream_index) {
    Tail tail;
    tail.held.reset(av_packet_alloc());
    tail.released.reset(av_packet_alloc());
    tail.current.reset(av_packet_alloc());
    if (!tail.held || !tail.released || !tail.current) return false;
    tails_[stream_index] = std::move(tail);
    return true;
}

bool CutTails::take(const AVStream& stream, AVPacket& packet) {
    const auto found = tails_.find(stream.index);
    if (found == tails_.end()) return true;
    Tail& tail = found->second;
    const bool cut = short_of_its_bytes(*stream.codecpar, packet);
    if (!tail.holding && !cut) return true;
    if (tail.holding) {
        av_packet_move_ref(tail.released.get(), tail.held.get());
        tail.holding = false;
        tail.has_released = true;
    }
    if (cut) {
        av_packet_move_ref(tail.held.get(), &packet);
        tail.holding = true;
    } else {
        av_packet_move_ref(tail.current.get(), &packet);
        tail.has_current = true;
    }
    waiting_ = &tail;
    return false;
}

bool CutTails::next(AVPacket& into) {
    if (!waiting_) return false;
    Tail& tail = *waiting_;
    if (tail.has_released) {
        av_packet_move_ref(&into, tail.released.get());
        tail.has_released = false;
        return true;
    }
    waiting_ = nullptr;
    if (!tail.has_current) return false;
    av_packet_move_ref(&into, tail.current.get());
    tail.has_current = false;
    return true;
}

std::size_t nal_units(const AVCodecParameters& par, const AVPacket& packet) {
    if (!split_into_nal_units(par.codec_id) || !packet.data || packet.size <= 0) return 0;
    const std::size_t size = std::size_t(packet.size);
    const std::size_t start_coded = start_coded_units(packet.data, size);
    // The decoders also split a length-prefixed sample where it holds start codes.
    const std::size_t length_size = nal_length_size(par);
    return length_size ? std::max(start_coded, length_prefixed_units(packet.data, size, length_size)) : start_coded;
}

bool holds_more_units_than_a_picture(const AVCodecParameters& par, const AVPacket& packet) {
    if (!split_into_nal_units(par.codec_id) || packet.size <= 0) return false;
    // Where the probe found no size, one of HD's; macroblocks of 16 by 16, HEVC's smallest tree block too.
    const std::size_t width = par.width > 0 ? std::size_t(par.width) : 1920;
    const std::size_t height = par.height > 0 ? std::size_t(par.height) : 1080;
    const std::size_t macroblocks = ((width + 15) / 16) * ((height + 15) / 16);
    // Both fields' slices, and parameter sets and messages beside them.
    const std::size_t most = 2 * macroblocks + 1024;
    const std::size_t length_size = nal_length_size(par);
    const std::size_t smallest = length_size ? std::min(length_size, smallest_start_coded_unit) : smallest_start_coded_unit;
    if (std::size_t(packet.size) / smallest <= most) return false;
    return nal_units(par, packet) > most;
}

bool long_run_without_pictures(const AVFormatContext& fmt, const std::string& path) {
    const std::string_view format = fmt.iformat ? fmt.iformat->name : "";
    const bool hevc = format == "hevc";
    if (!hevc && format != "h264") return false;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return false;
    // Chunks overlap by four bytes, so a start code that straddles two is seen with the unit header
    // and the byte after it; one seen before lies in the first two and is not counted twice.
    constexpr std::size_t chunk = 1 << 20, overlap = 4;
    std::vector<std::uint8_t> bytes(overlap + chunk);
    std::size_t carried = 0, run = 0, pictures = 0;
    for (;;) {
        const std::size_t got = std::fread(bytes.data() + carried, 1, chunk, file.get());
        if (got == 0) return false;
        const std::size_t filled = carried + got;
        for (std::size_t at = 2; at + 2 < filled;) {
            const auto* one = static_cast<const std::uint8_t*>(std::memchr(bytes.data() + at, 1, filled - 2 - at));
            if (!one) break;
            const std::size_t i = std::size_t(one - bytes.data());
            at = i + 1;
            if (bytes[i - 1] != 0 || bytes[i - 2] != 0) continue;
            const std::uint8_t header = bytes[i + 1];
            const int type = hevc ? header >> 1 & 0x3f : header & 0x1f;
            // Slices: HEVC's types below 32; H.264's 1 to 5, and 20 for its other views and layers.
            const bool slice = hevc ? type < 32 : (type >= 1 && type <= 5) || type == 20;
            if (!slice && ++run > most_units_between_pictures) return true;
            if (!slice) continue;
            run = 0;
            // An H.264 slice that starts at macroblock 0 starts a picture.
            if (!hevc && type <= 5 && (bytes[i + 2] & 0x80) != 0 && ++pictures > probed_pictures) return false;
        }
        carried = std::min(filled, overlap);
        std::memmove(bytes.data(), bytes.data() + filled - carried, carried);
    }
}

}  // namespace av::detail
