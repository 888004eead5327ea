/*
 * Builds movies whose files end with a stretch of sound and no pictures, cuts copies off inside
 * that stretch, and checks how FFmpeg reads back the sound of movies made from such cuts.
 * sample_digests is the shared measure: it hashes each demuxed packet and groups the hashes by
 * media type. audio_tail_cuts uses it to binary-search the shortest prefixes that keep all video,
 * or all audio, packets as the whole file has them. whole_sound_samples uses it to count the
 * leading audio packets a cut still holds unchanged. cut_off_movies chains making and cutting,
 * sound_faults combines decoded durations with packet counts, and the last two functions work on
 * raw 188-byte transport stream packets.
 */
#include "testing/cut_movies.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "testing/fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace fqc::testing {

namespace {

// Closes the demuxer when the scope ends, so each early return below releases whatever open
// managed to set up.
struct Input {
    AVFormatContext* p = nullptr;
    ~Input() { avformat_close_input(&p); }
};
// Frees the decoder context at scope end, whether or not it was ever opened.
struct Decoder {
    AVCodecContext* p = nullptr;
    ~Decoder() { avcodec_free_context(&p); }
};
using Packet = std::unique_ptr<AVPacket, void (*)(AVPacket*)>;
using Frame = std::unique_ptr<AVFrame, void (*)(AVFrame*)>;

// The deleter takes the pointer by value and frees it through its address, which is the form
// av_packet_free wants.
Packet new_packet() {
    return Packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
}

// Silences FFmpeg's logging for the whole process first, so the many truncated trial files read
// below print nothing. Returns false when either opening or probing fails; anything already opened
// is left for Input's destructor.
bool open(Input& input, const std::filesystem::path& movie) {
    av_log_set_level(AV_LOG_QUIET);
    return avformat_open_input(&input.p, movie.c_str(), nullptr, nullptr) >= 0 &&
           avformat_find_stream_info(input.p, nullptr) >= 0;
}

// A digest of each sample FFmpeg reads from a movie, in order, by media type (none when it cannot
// open it).
std::map<AVMediaType, std::vector<std::uint64_t>> sample_digests(const std::filesystem::path& movie) {
    // A media type gets an entry only once a packet of that type is read. Callers look types up
    // with operator[] on a copy, so a missing type compares as an empty vector.
    std::map<AVMediaType, std::vector<std::uint64_t>> digests;
    Input input;
    if (!open(input, movie)) return digests;
    const auto packet = new_packet();
    while (av_read_frame(input.p, packet.get()) >= 0) {
        // FNV-1a over the sample's length and bytes.
        std::uint64_t h = 14695981039346656037u;
        // Index -1 folds in the packet's size before its bytes, so the length is part of what is
        // compared, not only the content.
        for (int i = -1; i < packet->size; ++i) h = (h ^ (i < 0 ? std::uint64_t(packet->size) : packet->data[i])) * 1099511628211u;
        // Keyed by the stream's codec type, so packets from several streams of one type land in
        // the same vector in read order.
        digests[input.p->streams[packet->stream_index]->codecpar->codec_type].push_back(h);
        // The same packet is reused for every read, so its data must be released before the next
        // av_read_frame.
        av_packet_unref(packet.get());
    }
    return digests;
}

// Keeps the first `bytes` bytes, or the whole file when `bytes` is larger, and overwrites `to`.
void write_cut(const std::filesystem::path& from, std::uintmax_t bytes, const std::filesystem::path& to) {
    std::string data = file_bytes(from);
    data.resize(std::min<std::size_t>(data.size(), bytes));
    std::ofstream(to, std::ios::binary | std::ios::trunc) << data;
}

// Returns `count` cut offsets, spread evenly between the end of the last video packet and the end
// of the last audio packet.
std::vector<std::uintmax_t> audio_tail_cuts(const std::filesystem::path& movie, int count) {
    const auto whole = sample_digests(movie);
    const std::uintmax_t size = std::filesystem::file_size(movie);
    // One hidden trial file beside the movie is rewritten for every probe of the binary search.
    const std::filesystem::path trial = movie.parent_path() / ("." + movie.filename().string() + ".cut");
    // The shortest cut that keeps every sample of a kind as the whole file holds it. A picture's
    // position does not tell where its bytes end (a parsed stream names none, and containers
    // interleave), so cuts are tried.
    const auto shortest_keeping = [&](AVMediaType type) {
        // The search treats "keeps all samples of this type" as monotonic in the cut length. A cut
        // of `size` bytes is the whole file, so `high` always satisfies it. For a 100000-byte file
        // the first probe is at 50000.
        std::uintmax_t low = 0, high = size;
        while (low < high) {
            const std::uintmax_t mid = low + (high - low) / 2;
            write_cut(movie, mid, trial);
            // whole.at throws when the whole file has no stream of this type. The trial's
            // operator[] yields an empty vector, which never equals a non-empty one.
            if (sample_digests(trial)[type] == whole.at(type)) {
                high = mid;
            } else {
                low = mid + 1;
            }
        }
        return low;
    };
    // pictures_end is the shortest prefix that still keeps every video packet; sound_end is the
    // same for audio.
    const std::uintmax_t pictures_end = shortest_keeping(AVMEDIA_TYPE_VIDEO);
    const std::uintmax_t sound_end = shortest_keeping(AVMEDIA_TYPE_AUDIO);
    std::filesystem::remove(trial);
    // The sound-only stretch must span at least 1024 bytes, or no cuts are made.
    if (sound_end < pictures_end + 1024) throw std::runtime_error("fixture: no stretch of sound alone in " + movie.string());
    std::vector<std::uintmax_t> cuts;
    // The offsets divide the stretch into count+1 equal parts and round down. Example:
    // pictures_end 50000, sound_end 60000, count 3 gives 52500, 55000 and 57500, all below
    // sound_end.
    for (int k = 1; k <= count; ++k) cuts.push_back(pictures_end + (sound_end - pictures_end) * std::uintmax_t(k) / std::uintmax_t(count + 1));
    return cuts;
}

// Counts the leading audio packets of the cut that match the whole movie's byte for byte. Example:
// cut digests a,b,c,x against whole digests a,b,c,d,e gives 3.
int whole_sound_samples(const std::filesystem::path& cut, const std::filesystem::path& whole) {
    const auto ours = sample_digests(cut)[AVMEDIA_TYPE_AUDIO], theirs = sample_digests(whole)[AVMEDIA_TYPE_AUDIO];
    const auto differ = std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end());
    return int(differ.first - ours.begin());
}

}  // namespace

// The video is trimmed to 2 s. The tone is trimmed to 3.4 s and shifted 0.1 s later, so it runs
// from 0.1 s to 3.5 s, past the last picture. The codec strings are inserted as raw command-line
// options.
void write_audio_tail_movie(const std::filesystem::path& path, const std::string& video_codec,
                            const std::string& audio_codec) {
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25 -f lavfi -i sine=f=1000:sample_rate=44100 "
                "-filter_complex \"[0:v]trim=duration=2[v];[1:a]atrim=duration=3.4,asetpts=PTS-STARTPTS+0.1/TB[a]\" "
                "-map '[v]' -map '[a]' -ac 1 " + video_codec + " " + audio_codec + " " + shell_quoted(path));
}

// Sums nb_samples / sample_rate over every frame decoded from the best audio stream. Example: a
// 1024-sample frame at 44100 Hz adds about 0.0232 s.
std::optional<double> decoded_audio_seconds(const std::filesystem::path& movie, bool strict) {
    Input input;
    if (!open(input, movie)) return std::nullopt;
    const int index = av_find_best_stream(input.p, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return std::nullopt;
    const AVCodec* codec = avcodec_find_decoder(input.p->streams[index]->codecpar->codec_id);
    Decoder decoder;
    if (!codec || !(decoder.p = avcodec_alloc_context3(codec)) ||
        avcodec_parameters_to_context(decoder.p, input.p->streams[index]->codecpar) < 0) {
        return std::nullopt;
    }
    // Tells the decoder the units in which packet timestamps are given, namely the stream's time
    // base.
    decoder.p->pkt_timebase = input.p->streams[index]->time_base;
    // In strict mode, damaged data makes the decoder return errors rather than conceal them.
    if (strict) decoder.p->err_recognition |= AV_EF_EXPLODE;
    if (avcodec_open2(decoder.p, codec, nullptr) < 0) return std::nullopt;
    const auto packet = new_packet();
    const Frame frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    double seconds = 0;
    // Pulls frames until the decoder wants input (EAGAIN) or is flushed (EOF). Any other code is a
    // failure, but only in strict mode.
    const auto drain = [&] {
        int rc;
        while ((rc = avcodec_receive_frame(decoder.p, frame.get())) == 0) {
            seconds += double(frame->nb_samples) / frame->sample_rate;
            av_frame_unref(frame.get());
        }
        return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF || !strict;
    };
    while (av_read_frame(input.p, packet.get()) >= 0) {
        const bool ours = packet->stream_index == index;
        // Packets of other streams are not sent; they count as success, so drain just finds
        // nothing new.
        const int rc = ours ? avcodec_send_packet(decoder.p, packet.get()) : 0;
        av_packet_unref(packet.get());
        // In lenient mode a rejected packet is skipped and its samples are simply not counted.
        if ((rc < 0 && strict) || !drain()) return std::nullopt;
    }
    // A null packet flushes the decoder, so the frames it still holds are counted too; the final
    // drain then sees EOF.
    avcodec_send_packet(decoder.p, nullptr);
    if (!drain()) return std::nullopt;
    return seconds;
}

// For each source, writes the whole movie into `dir` and then its cut copies. Each cut's name
// keeps the source file name, and so its extension, after the byte count, e.g. "cut to 55000 bytes
// aac.ts".
std::vector<CutMovie> cut_off_movies(const std::filesystem::path& dir, std::span<const CutOffSource> sources, int cuts) {
    std::vector<CutMovie> movies;
    for (const CutOffSource& source : sources) {
        const std::filesystem::path whole = dir / source.file;
        write_audio_tail_movie(whole, source.video, source.audio);
        for (const std::uintmax_t bytes : audio_tail_cuts(whole, cuts)) {
            const std::string name = "cut to " + std::to_string(bytes) + " bytes " + source.file;
            write_cut(whole, bytes, dir / name);
            movies.push_back({std::string(source.name) + ", " + name, whole, dir / name});
        }
    }
    return movies;
}

// Decodes the cut leniently as the reference and `made` strictly, then returns the first fault
// found, or an empty string when there is none.
std::string sound_faults(const std::filesystem::path& made, const CutMovie& movie, bool copied) {
    const auto kept = decoded_audio_seconds(movie.cut, false);
    const auto read = decoded_audio_seconds(made, true);
    if (!kept) return "the cut movie's sound does not decode";
    if (!read) return "the sound does not read back without errors";
    // The allowed error is one AC-3 frame at 44.1 kHz plus one AAC frame at 48 kHz: 0.034830 +
    // 0.021333, about 0.0562 s.
    constexpr double one_sample_each = 1536.0 / 44100 + 1024.0 / 48000;  // AC-3's sample is the longest
    if (std::abs(*read - *kept) > one_sample_each) {
        return "the sound lasts " + std::to_string(*read) + " s, not " + std::to_string(*kept) + " s";
    }
    // `whole` counts the leading audio packets the cut shares with the whole movie; `samples`
    // counts the audio packets in `made`.
    const int whole = whole_sound_samples(movie.cut, movie.whole), samples = int(sample_digests(made)[AVMEDIA_TYPE_AUDIO].size());
    // The count must match only when the sound was copied; re-encoded sound has its own packets.
    if (copied && samples != whole) {
        return "the copy holds " + std::to_string(samples) + " sound samples, not the " + std::to_string(whole) + " whole ones";
    }
    return "";
}

// Walks the file in 188-byte steps from offset 0 and ignores a trailing partial packet. The PID is
// the low 5 bits of byte 1 followed by byte 2. Example: bytes 0x41 0x01 give (0x01 << 8) | 0x01 =
// 0x101.
std::vector<std::size_t> sound_packets(const std::filesystem::path& transport_stream) {
    const std::string ts = file_bytes(transport_stream);
    std::vector<std::size_t> found;
    for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
        if (((std::uint8_t(ts[at + 1]) & 0x1f) << 8 | std::uint8_t(ts[at + 2])) == 0x101) found.push_back(at / 188);
    }
    return found;
}

// `packets` must hold strictly increasing indices, because the single cursor `next` moves forward
// only when it matches. A trailing partial packet is dropped.
void write_without_packets(const std::filesystem::path& transport_stream, const std::vector<std::size_t>& packets,
                           const std::filesystem::path& to) {
    const std::string ts = file_bytes(transport_stream);
    std::string kept;
    for (std::size_t at = 0, next = 0; at + 188 <= ts.size(); at += 188) {
        if (next < packets.size() && packets[next] == at / 188) {
            ++next;
            continue;
        }
        kept += ts.substr(at, 188);
    }
    std::ofstream(to, std::ios::binary | std::ios::trunc) << kept;
}

}  // namespace fqc::testing
