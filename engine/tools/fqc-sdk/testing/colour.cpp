/*
 * Makes and reads colour test fixtures. colour_reference draws a two-frame RGB picture, and
 * colour_sources is a table of ffmpeg settings that encode and tag it in different colour
 * conventions. write_colour_source runs ffmpeg on that picture and then patches tag bytes that
 * ffmpeg cannot write. On the reading side, ffmpeg decodes movies back to packed RGB, and the
 * results are compared frame by frame by PSNR, by brightness and by placement. Tags read by
 * ffprobe are mapped to the first name of their row in the SDK colour table, so that aliases
 * compare equal. Each ffmpeg call goes through a temporary file beside the movie, which is removed
 * once its bytes are read.
 */
#include "testing/colour.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <stdexcept>

#include "framequill_codec/colour_names.hpp"
#include "testing/fixtures.hpp"
#include "testing/quality.hpp"

namespace fqc::testing {

namespace {

// Clamps to [0, 255] before rounding, so -3.2 gives 0 and 255.6 gives 255; lround takes halves
// away from zero, so 127.5 gives 128.
std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

// Small deterministic noise in [-1, 1], so every run sees the same picture.
double noise(int x, int y) {
    // A fixed integer hash of the pixel position, so the noise depends only on x and y and not on
    // any random state.
    std::uint32_t h = std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The low 16 bits, 0 to 65535, divided by 32767.5 span 0 to 2; subtracting 1 gives -1 for 0
    // and exactly 1 for 65535.
    return double(h & 0xffffu) / 32767.5 - 1.0;
}

// In the frames' own headers and the track's colr atom; a null `space` names no matrix (and
// FFmpeg then writes no colr atom).
std::string tagged(const char* matrix, const char* range, const char* format, const char* primaries,
                   const char* transfer, const char* space, const std::string& codec) {
    // The scale filter converts RGB to YCbCr with `matrix` and `range`, format picks the pixel
    // layout, and setparams stamps the tags on each frame. For example, ("bt709", "tv",
    // "yuv422p10le", ...) yields
    // "...out_range=tv:...,format=yuv422p10le,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv'
    // -c:v prores_ks -profile:v 3". The single quotes keep the filter chain as one shell word.
    return std::string("-vf 'scale=out_color_matrix=") + matrix + ":out_range=" + range +
           ":flags=accurate_rnd+full_chroma_int,format=" + format + ",setparams=color_primaries=" + primaries +
           ":color_trc=" + transfer + (space ? std::string(":colorspace=") + space : "") + ":range=" + range + "' " +
           codec;
}

// In the encoder's settings alone: the colr atom and an H.264 stream's VUI, never a ProRes
// frame header (FFmpeg's demuxer then takes the decoder's "unspecified" over the atom). A null
// `space` names no matrix.
std::string atom_tagged(const char* matrix, const char* format, const char* primaries, const char* transfer,
                        const char* space, const std::string& codec) {
    // The output range is always tv here. The tags go in as encoder options after the filter, so
    // the frames leaving the filter carry no setparams tags.
    return std::string("-vf 'scale=out_color_matrix=") + matrix +
           ":out_range=tv:flags=accurate_rnd+full_chroma_int,format=" + format + "' -color_primaries " + primaries +
           " -color_trc " + transfer + (space ? std::string(" -colorspace ") + space : "") + " " + codec;
}

}  // namespace

// The buffer is width * height * 3 bytes a frame, times two frames: the gradient picture first,
// then the chart.
std::vector<std::uint8_t> colour_reference(int width, int height) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(std::size_t(width) * std::size_t(height) * 6);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // u and v run over [0, 1). The noise is scaled to ±5 and added equally to all three
            // channels.
            const double u = double(x) / width, v = double(y) / height, n = 5 * noise(x, y);
            rgb.push_back(clamp8(128 + 90 * std::sin(3.0 * u + 1.3 * v) + n));
            rgb.push_back(clamp8(128 + 85 * std::sin(2.1 * v - 1.7 * u + 1.0) + n));
            rgb.push_back(clamp8(128 + 80 * std::cos(2.5 * u * v + 2.0 * u) + n));
        }
    static constexpr std::array<std::array<std::uint8_t, 3>, 16> chart{{
        {230, 25, 25}, {25, 230, 25}, {25, 25, 230}, {230, 230, 25}, {25, 230, 230}, {230, 25, 230}, {235, 235, 235},
        {20, 20, 20}, {200, 120, 40}, {40, 120, 200}, {120, 200, 40}, {180, 40, 120}, {128, 128, 128}, {90, 60, 30},
        {30, 90, 60}, {160, 30, 200},
    }};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // x * 8 / width picks one of 8 columns and y * 2 / height one of 2 rows, giving an 8
            // by 2 grid of the 16 patches. At width 320, x = 100 gives column 2; in the lower half
            // that becomes patch 10.
            const auto& c = chart[std::size_t(x * 8 / width + 8 * (y * 2 / height))];
            rgb.insert(rgb.end(), c.begin(), c.end());
        }
    return rgb;
}

// Handles any number of whole frames and ignores a trailing partial frame. With an odd width or
// height, w = width / 2 drops the last column or row.
std::vector<std::uint8_t> halved(const std::vector<std::uint8_t>& rgb, int width, int height) {
    const int w = width / 2, h = height / 2;
    const std::size_t frame = std::size_t(width) * std::size_t(height) * 3;
    std::vector<std::uint8_t> out;
    for (std::size_t f = 0; f + frame <= rgb.size(); f += frame)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    int sum = 0;
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx)
                            sum += rgb[f + (std::size_t(2 * y + dy) * std::size_t(width) + std::size_t(2 * x + dx)) * 3 +
                                       std::size_t(c)];
                    // Adding 2 before dividing rounds the mean to nearest, halves up: a sum of 10
                    // gives 3 (2.5), and 9 gives 2 (2.25).
                    out.push_back(std::uint8_t((sum + 2) / 4));
                }
    return out;
}

// A function-local static, built on the first call and shared by every later call; each entry's
// name is what PrintTo shows in test names.
const std::vector<ColourSource>& colour_sources() {
    const char* const prores = "-c:v prores_ks -profile:v 3";
    // With -qp 0, libx264 encodes losslessly, so these sources differ from the reference only by
    // their colour conversion.
    const char* const lossless264 = "-c:v libx264 -preset ultrafast -qp 0";
    static const std::vector<ColourSource> sources{
        {.name = "Bt601Sd", .width = 320, .height = 176, .rate = "25",
         .arguments = tagged("bt601", "tv", "yuv422p10le", "bt709", "bt709", "smpte170m", prores),
         .primaries = "bt709", .transfer = "bt709"},
        {.name = "Bt709Sd", .width = 320, .height = 176, .rate = "24000/1001",
         .arguments = atom_tagged("bt709", "yuv422p10le", "bt709", "bt709", "bt709", prores),
         .reading = "in_color_matrix=bt709:in_range=tv", .primaries = "bt709", .transfer = "bt709"},
        {.name = "Bt709Hd", .width = 1280, .height = 720, .rate = "50",
         .arguments = tagged("bt709", "tv", "yuv422p10le", "bt709", "bt709", "bt709", prores),
         .primaries = "bt709", .transfer = "bt709"},
        {.name = "Bt2020Pq", .width = 320, .height = 176, .rate = "25",
         .arguments = atom_tagged("bt2020", "yuv422p10le", "bt2020", "smpte2084", "bt2020nc", prores), .hdr = true,
         .reading = "in_color_matrix=bt2020:in_range=tv", .primaries = "bt2020", .transfer = "smpte2084"},
        {.name = "FullRangeSd", .width = 320, .height = 176, .rate = "30",
         .arguments = tagged("bt709", "pc", "yuv444p", "bt709", "bt709", "bt709", lossless264),
         .primaries = "bt709", .transfer = "bt709"},
        // Full range in a format FFmpeg's decoders give no full-range name of its own.
        {.name = "FullRangeDeep", .width = 320, .height = 176, .rate = "25",
         .arguments = tagged("bt709", "pc", "yuv422p10le", "bt709", "bt709", "bt709", lossless264),
         .primaries = "bt709", .transfer = "bt709"},
        {.name = "SrgbSd", .width = 320, .height = 176, .rate = "1",
         .arguments = tagged("bt709", "tv", "yuv422p10le", "bt709", "iec61966-2-1", "bt709", prores),
         .primaries = "bt709", .transfer = "iec61966-2-1"},
        {.name = "RgbSd", .width = 320, .height = 176, .rate = "30", .arguments = "-c:v qtrle -pix_fmt rgb24"},
        {.name = "RgbHd", .width = 1280, .height = 720, .rate = "25", .arguments = "-c:v png -pix_fmt rgb24"},
        // JPEG names no colour, and its YCbCr is BT.601 at full range whatever its size.
        {.name = "JpegHd", .width = 1280, .height = 720, .rate = "25",
         .arguments = "-vf 'scale=out_color_matrix=bt601:out_range=pc:flags=accurate_rnd+full_chroma_int,"
                      "format=yuvj444p' -c:v ljpeg"},
        // Primaries and transfer in the stream and no matrix anywhere: the YCbCr follows the
        // convention for its size.
        {.name = "PartialSd", .width = 320, .height = 176, .rate = "25",
         .arguments = atom_tagged("bt601", "yuv422p", "bt709", "bt709", nullptr, lossless264),
         .primaries = "bt709", .transfer = "bt709"},
        {.name = "PartialBt2020Hd", .width = 1280, .height = 720, .rate = "25",
         .arguments = atom_tagged("bt709", "yuv444p", "bt2020", "bt2020-10", nullptr, lossless264),
         .primaries = "bt2020", .transfer = "bt2020-10"},
        // The stream's VUI says BT.709, its colr atom BT.601.
        {.name = "StreamAgainstColr", .width = 320, .height = 176, .rate = "25",
         .arguments = atom_tagged("bt709", "yuv444p", "smpte170m", "smpte170m", "smpte170m",
                                  std::string(lossless264) +
                                      " -bsf:v h264_metadata=colour_primaries=1:transfer_characteristics=1:"
                                      "matrix_coefficients=1"),
         .primaries = "bt709", .transfer = "bt709"},
        // Frame headers say BT.709 and the colr atom "unspecified".
        {.name = "ColrUnspecified", .width = 320, .height = 176, .rate = "25",
         .arguments = tagged("bt709", "tv", "yuv422p10le", "bt709", "bt709", "bt709", prores),
         .primaries = "bt709", .transfer = "bt709", .colr = std::array<std::uint16_t, 3>{2, 2, 2}},
        // Frame headers say BT.709 and the colr atom BT.2020 PQ.
        {.name = "ColrAgainstFrames", .width = 320, .height = 176, .rate = "25",
         .arguments = tagged("bt709", "tv", "yuv422p10le", "bt709", "bt709", "bt709", prores),
         .primaries = "bt709", .transfer = "bt709", .colr = std::array<std::uint16_t, 3>{9, 16, 9}},
        // A frame-header matrix no table holds, under a BT.709 colr atom.
        {.name = "ReservedHeaderMatrix", .width = 320, .height = 176, .rate = "25",
         .arguments = tagged("bt709", "tv", "yuv422p10le", "bt709", "bt709", "bt709", prores),
         .reading = "in_color_matrix=bt709:in_range=tv", .primaries = "bt709", .transfer = "bt709",
         .header_matrix = 99},
        // Reserved and out-of-range codes in the only colr atom: nothing is named.
        {.name = "ReservedColr", .width = 320, .height = 176, .rate = "25",
         .arguments = atom_tagged("bt601", "yuv422p10le", "bt709", "bt709", "bt709", prores),
         .colr = std::array<std::uint16_t, 3>{3, 99, 0xffff}},
        // HLG whose frame headers name no matrix.
        {.name = "HlgPartial", .width = 320, .height = 176, .rate = "25",
         .arguments = tagged("bt601", "tv", "yuv422p10le", "bt2020", "arib-std-b67", nullptr, prores), .hdr = true,
         .primaries = "bt2020", .transfer = "arib-std-b67"},
    };
    return sources;
}

namespace {

// The codes of every colr atom, and the matrix code of every ProRes frame header, as `source` asks.
void patch_colour_codes(const std::filesystem::path& movie, const ColourSource& source) {
    // Returns early when nothing is asked for. Past this point, a source that asks for patches but
    // whose file has nothing to patch throws at the end.
    if (!source.colr && source.header_matrix < 0) return;
    std::string bytes;
    {
        std::ifstream in(movie, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    int patched = 0;
    if (source.colr) {
        // Each match is the box type "colr" followed by its colour type. The three big-endian
        // 16-bit codes start 8 bytes in, and at + 14 <= size guarantees that bytes at + 8 to at +
        // 13 exist. The search resumes one byte past each match, and each match counts as one
        // patch.
        for (const char* type : {"colrnclc", "colrnclx"})
            for (std::size_t at = bytes.find(type); at != std::string::npos && at + 14 <= bytes.size();
                 at = bytes.find(type, at + 1), ++patched)
                for (std::size_t k = 0; k < 3; ++k) {
                    // Writes high byte then low byte: colr {9, 16, 9} becomes 00 09 00 10 00 09.
                    bytes[at + 8 + 2 * k] = char((*source.colr)[k] >> 8);
                    bytes[at + 9 + 2 * k] = char((*source.colr)[k] & 0xff);
                }
    }
    if (source.header_matrix >= 0) {
        // A ProRes frame: its size, "icpf", then the frame header whose byte 16 is the matrix.
        const std::string packets = run_command("ffprobe -v error -select_streams v:0 -show_entries packet=pos "
                                                "-of default=nw=1 " + shell_quoted(movie));
        std::istringstream lines(packets);
        for (std::string entry; std::getline(lines, entry);) {
            // rfind with position 0 is a prefix test; ffprobe lines that are not "pos=" are
            // skipped.
            if (entry.rfind("pos=", 0) != 0) continue;
            const std::size_t pos = std::stoul(entry.substr(4));
            // Byte 16 of the frame header sits at pos + 8 + 16 = pos + 24, so pos + 25 bytes must
            // exist. Packets that do not carry "icpf" at pos + 4 are left alone.
            if (pos + 25 > bytes.size() || bytes.compare(pos + 4, 4, "icpf") != 0) continue;
            bytes[pos + 24] = char(source.header_matrix);
            ++patched;
        }
    }
    if (patched == 0) throw std::runtime_error("fixture: no colour codes to patch in " + movie.string());
    // Rewrites the movie in place. Only bytes were overwritten, never inserted, so every offset in
    // the file stays valid.
    std::ofstream(movie, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

// The order matters: the raw RGB must exist before ffmpeg reads it, and the byte patches can only
// be applied to the encoded file. Giving -s and -r is what lets ffmpeg split the headerless
// rawvideo input into frames, so the two reference frames become a two-frame movie.
void write_colour_source(const std::filesystem::path& movie, const ColourSource& source) {
    const std::filesystem::path raw = movie.string() + ".rgb";
    {
        const auto rgb = colour_reference(source.width, source.height);
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
        // Checked while the stream is still open, so a failed write throws here rather than
        // leaving ffmpeg a short input.
        if (!out) throw std::runtime_error("fixture: cannot write " + raw.string());
    }
    run_command("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(source.width) + "x" +
                std::to_string(source.height) + " -r " + source.rate + " -i " + shell_quoted(raw) + " " + source.arguments + " " +
                shell_quoted(movie));
    std::filesystem::remove(raw);
    patch_colour_codes(movie, source);
}

// When `reading` is given, it is used as is. Otherwise an untagged stream ("unknown" or no
// color_space) gets the matrix by size: above 576 lines or 1024 pixels wide it is BT.709, so
// 1280x720 reads as bt709 and 320x176 as bt601. A tagged stream leaves `how` empty, and scale
// follows the file's own tags.
std::vector<std::uint8_t> ffmpeg_rgb(const std::filesystem::path& movie, const std::string& reading) {
    const std::filesystem::path raw = movie.string() + ".decoded";
    std::string how = reading;
    if (how.empty()) {
        auto stream = probe_stream(movie, "v:0", "color_space,width,height");
        if (const std::string space = stream["color_space"]; space.empty() || space == "unknown") {
            const bool hd = std::stoi(stream["height"]) > 576 || std::stoi(stream["width"]) > 1024;
            how = hd ? "in_color_matrix=bt709" : "in_color_matrix=bt601";
        }
    }
    // The colon joins any matrix options to the flags that follow in the scale filter.
    if (!how.empty()) how += ":";
    // Accurate rounding and full chroma interpolation, so the reading adds no loss of its own.
    run_command("ffmpeg -v error -y -i " + shell_quoted(movie) +
                " -vf 'scale=" + how + "flags=accurate_rnd+full_chroma_int+full_chroma_inp,format=rgb24' -f rawvideo " + shell_quoted(raw));
    std::ifstream in(raw, std::ios::binary);
    // Returns whatever ffmpeg wrote, without checking the frame count; callers divide by their
    // frame size.
    std::vector<std::uint8_t> rgb((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(raw);
    return rgb;
}

std::vector<std::uint8_t> ffmpeg_pictures(const std::filesystem::path& movie) {
    const std::filesystem::path raw = movie.string() + ".pictures";
    // -fps_mode passthrough hands each decoded picture to the output once, instead of duplicating
    // or dropping pictures to keep a constant rate.
    run_command("ffmpeg -v error -y -i " + shell_quoted(movie) +
                " -fps_mode passthrough -enc_time_base -1 -vf 'scale=flags=accurate_rnd+full_chroma_int,format=rgb24' -f rawvideo " +
                shell_quoted(raw));
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::uint8_t> rgb((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(raw);
    return rgb;
}

// The brightest frame has the largest sum of all its bytes. Strict > keeps the first of equal
// frames. A zero frame_bytes or an empty buffer returns 0, and a trailing partial frame is
// ignored.
std::size_t brightest_frame(const std::vector<std::uint8_t>& rgb, std::size_t frame_bytes) {
    std::size_t brightest = 0;
    std::uint64_t most = 0;
    for (std::size_t i = 0; frame_bytes > 0 && (i + 1) * frame_bytes <= rgb.size(); ++i) {
        std::uint64_t sum = 0;
        for (std::size_t k = i * frame_bytes; k < (i + 1) * frame_bytes; ++k) sum += rgb[k];
        if (sum > most) {
            most = sum;
            brightest = i;
        }
    }
    return brightest;
}

// Frames are counted over the shorter of the two buffers. A tie counts as misplaced (>=): if b
// shows one picture twice, then b[i - 1] equals b[i], the neighbour's PSNR equals the frame's own,
// and i is returned.
std::optional<std::size_t> misplaced_frame(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                           std::size_t frame_bytes) {
    const std::size_t frames = frame_bytes == 0 ? 0 : std::min(a.size(), b.size()) / frame_bytes;
    const auto frame = [frame_bytes](const std::vector<std::uint8_t>& v, std::size_t i) {
        return std::span<const std::uint8_t>(v).subspan(i * frame_bytes, frame_bytes);
    };
    for (std::size_t i = 0; i < frames; ++i) {
        const double own = psnr(frame(a, i), frame(b, i), 255.0, 3, 3);
        if ((i > 0 && psnr(frame(a, i), frame(b, i - 1), 255.0, 3, 3) >= own) ||
            (i + 1 < frames && psnr(frame(a, i), frame(b, i + 1), 255.0, 3, 3) >= own)) {
            return i;
        }
    }
    return std::nullopt;
}

FlashAndBeep read_flash_and_beep(const std::filesystem::path& movie, std::size_t frame_bytes) {
    FlashAndBeep read;
    read.pictures = ffmpeg_pictures(movie);
    read.times = picture_times(movie);
    // Every picture needs its own time, and at least two times are needed to derive the frame
    // duration below.
    if (read.times.size() < 2 || read.pictures.size() != read.times.size() * frame_bytes) {
        throw std::runtime_error("fixture: pictures and their times do not match in " + movie.string());
    }
    read.flash = brightest_frame(read.pictures, frame_bytes);
    // Negative when the beep starts before the flash is shown.
    read.beep_after_flash = sound_onset(movie) - read.times[read.flash];
    // The mean spacing of the first and last times: 26 pictures from 0 to 1.0 s give 1.0 / 25 =
    // 0.04 s.
    read.frame = (read.times.back() - read.times.front()) / double(read.times.size() - 1);
    return read;
}

double frame_psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t frame_bytes,
                  std::size_t index) {
    const std::size_t start = frame_bytes * index;
    // A frame missing from either sequence scores 0, so worst_frame reports it as the worst.
    if (frame_bytes == 0 || a.size() < start + frame_bytes || b.size() < start + frame_bytes) return 0;
    const std::vector<std::uint8_t> x(a.begin() + long(start), a.begin() + long(start + frame_bytes));
    const std::vector<std::uint8_t> y(b.begin() + long(start), b.begin() + long(start + frame_bytes));
    // Capped at 99, the starting value of WorstFrame::psnr, so a run of perfect frames leaves the
    // worst at index 0.
    return std::fmin(99.0, psnr(x, y, 255.0, 3, 3));
}

WorstFrame worst_frame(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, std::size_t frame_bytes,
                       std::size_t frames) {
    WorstFrame worst;
    for (std::size_t i = 0; i < frames; ++i) {
        // Strict < keeps the first of equally low frames.
        if (const double psnr = frame_psnr(a, b, frame_bytes, i); psnr < worst.psnr) worst = {psnr, i};
    }
    return worst;
}

namespace {

// Looks up the row by its ffprobe name, then returns the first row in the table with the same
// code, so aliases of one code map to a single name. Names the table does not hold come back
// unchanged.
template <std::size_t N>
std::string canonical_colour(const ColourName (&table)[N], const std::string& name) {
    const ColourName* row = colour_by_ffprobe(table, name);
    if (!row) return name;
    for (const ColourName& first : table)
        if (first.code == row->code) return std::string(first.ffprobe);
    return name;
}

ColourTags canonical_tags(const std::string& primaries, const std::string& transfer) {
    return {canonical_colour(primaries_names, primaries), canonical_colour(transfer_names, transfer)};
}

}  // namespace

ColourTags movie_tags(const std::filesystem::path& movie) {
    auto stream = probe_stream(movie, "v:0", "color_primaries,color_transfer");
    const auto named = [&](const char* key) {
        // ffprobe's empty value becomes "unknown" before mapping, matching ColourSource's default.
        const std::string value = stream[key];
        return value.empty() ? std::string("unknown") : value;
    };
    return canonical_tags(named("color_primaries"), named("color_transfer"));
}

ColourTags source_tags(const ColourSource& source) { return canonical_tags(source.primaries, source.transfer); }

StreamTiming stream_timing(const std::filesystem::path& movie) {
    // -count_packets makes ffprobe fill nb_read_packets; without it that field is not counted.
    const std::string text = run_command(
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=duration,avg_frame_rate,nb_read_packets "
        "-of default=nw=1 " + shell_quoted(movie));
    StreamTiming timing;
    for (const auto& [key, value] : ffprobe_fields(text)) {
        // Fields reported as "N/A" keep their zero defaults.
        if (key == "duration" && value != "N/A") timing.duration = std::stod(value);
        if (key == "nb_read_packets" && value != "N/A") timing.frames = std::stol(value);
        if (key == "avg_frame_rate") {
            const auto slash = value.find('/');
            // With no slash, substr(0, npos) takes the whole value, and the denominator is 1.
            const double num = std::stod(value.substr(0, slash));
            const double den = slash == std::string::npos ? 1 : std::stod(value.substr(slash + 1));
            // A "0/0" rate gives 0 rather than a division by zero; "24000/1001" gives about
            // 23.976.
            timing.rate = den == 0 ? 0 : num / den;
        }
    }
    return timing;
}

}  // namespace fqc::testing
