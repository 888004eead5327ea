#include "testing/mid_stream.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "testing/colour.hpp"
#include "testing/fixtures.hpp"

namespace fqc::testing {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("fixture: " + what); }

// `seconds` of 160x96 pictures and mono sound at 44.1 kHz, the flash and the beep at `flash` s.
// Each picture's brightness is shifted by a small amount of its own: a larger one makes x264
// place its references otherwise, and a stream copy cut then meets no reference missing.
void write_recording(const std::filesystem::path& path, const std::string& codecs, double seconds, double flash) {
    const std::string d = std::to_string(seconds), f = std::to_string(flash);
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=160x96:r=25 -f lavfi -i \"aevalsrc='if(between(t," + f + "," + f +
                "+0.2),0.5*sin(2*PI*1000*t),0)':s=44100:d=" + d + "\" -filter_complex \"[0:v]trim=duration=" + d +
                ",geq=lum='lum(X,Y)*0.9+mod(N*37,128)*0.1':cb='cb(X,Y)':cr='cr(X,Y)',drawbox=c=white:t=fill:enable='between(t," +
                f + "," + f + "+0.02)'[v]\" -map '[v]' -map 1:a " + codecs + " " + shell_quoted(path));
}

// Where the first video sample that starts at least `seconds` after the video's start begins in
// a transport stream, in bytes.
std::size_t video_sample_at(const std::filesystem::path& ts, double seconds) {
    const double start = stream_start(ts, "v:0");
    std::istringstream lines(run_command("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,pos -of csv=p=0 " +
                                         shell_quoted(ts)));
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos || line.starts_with("N/A")) continue;
        if (std::stod(line.substr(0, comma)) >= start + seconds) return std::stoul(line.substr(comma + 1));
    }
    fail("no video sample " + std::to_string(seconds) + " s into " + ts.string());
}

// The transport stream without its first part, from three packets before the video sample 1.5 s
// in: the recording starts inside the sample before it.
void write_cut(const std::filesystem::path& whole, const std::filesystem::path& cut) {
    const std::size_t at = video_sample_at(whole, 1.5) - 3 * 188;
    const std::string bytes = file_bytes(whole);
    if (at % 188 != 0 || at >= bytes.size()) fail("no packet boundary to cut " + whole.string() + " at");
    std::ofstream(cut, std::ios::binary) << bytes.substr(at);
}

bool first_video_sample_is_key(const std::filesystem::path& movie) {
    const std::string flags = run_command("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " +
                                          shell_quoted(movie) + " | head -n 1");
    return flags.find('K') != std::string::npos;
}

void write_mid_stream(const std::filesystem::path& path, const MidStreamSource& source) {
    using Made = MidStreamSource::Made;
    const std::filesystem::path whole = path.string() + ".whole" + (source.made == Made::trimmed ? ".mp4" : ".ts");
    switch (source.made) {
        case Made::whole: write_recording(path, source.codecs, 4, 3); break;
        case Made::cut: write_recording(whole, source.codecs, 4, 3); write_cut(whole, path); break;
        case Made::copied: {
            const std::filesystem::path cut = path.string() + ".cut.ts";
            write_recording(whole, source.codecs, 4, 3);
            write_cut(whole, cut);
            run_command("ffmpeg -v error -y -i " + shell_quoted(cut) + " -c copy -copyinkf " + shell_quoted(path));
            break;
        }
        case Made::trimmed:
            write_recording(whole, source.codecs, 6, 4);
            run_command("ffmpeg -v error -y -ss 2.5 -i " + shell_quoted(whole) + " -c copy " + shell_quoted(path));
            break;
    }
    // The fixture is what its row says: pictures FFmpeg does not show come first.
    const bool counted = path.extension() == ".avi";
    const bool hidden = counted ? first_picture_time(path) > 0.02
                                : source.made == Made::trimmed ? packet_count(path, "v:0") > int(picture_times(path).size())
                                                               : !first_video_sample_is_key(path);
    if (!hidden) fail(path.string() + " shows every picture it holds where its samples start");
}

}  // namespace

const std::vector<MidStreamSource>& mid_stream_sources() {
    using Made = MidStreamSource::Made;
    static const std::vector<MidStreamSource> sources = {
        {"H.264 and AAC in a transport stream recorded from mid-way", "mid.ts", "-c:v libx264 -g 50 -c:a aac", Made::cut},
        {"H.264 with open GOPs and AAC in a transport stream recorded from mid-way", "open gop.ts",
         "-c:v libx264 -x264-params open-gop=1:keyint=25 -c:a aac", Made::cut},
        // Its pictures come whole only a recovery point's count of frames after the one that names it.
        {"H.264 with periodic intra refresh and AAC in a transport stream recorded from mid-way", "intra refresh.ts",
         "-c:v libx264 -x264-params intra-refresh=1:keyint=25 -c:a aac", Made::cut},
        {"H.264 and AAC in Matroska from a recording started mid-way", "mid.mkv", "-c:v libx264 -g 50 -c:a aac", Made::copied},
        {"H.264 with open GOPs and AAC trimmed by a stream copy into MP4", "trim.mp4",
         "-c:v libx264 -x264-params open-gop=1:keyint=50 -c:a aac", Made::trimmed},
        {"H.264 with B-frames and PCM in AVI", "h264.avi", "-c:v libx264 -c:a pcm_s16le", Made::whole},
        {"MPEG-4 part 2 with B-frames and PCM in AVI", "mpeg4.avi", "-c:v mpeg4 -bf 2 -q:v 3 -c:a pcm_s16le", Made::whole},
    };
    return sources;
}

const MidStreamSource& mid_stream_source(MidStreamSource::Made made) {
    for (const MidStreamSource& source : mid_stream_sources()) {
        if (source.made == made) return source;
    }
    fail("no recording made so");
}

MidStreamMovie make_mid_stream(const std::filesystem::path& path, const MidStreamSource& source) {
    write_mid_stream(path, source);
    const std::size_t bytes = std::size_t(mid_stream_width) * mid_stream_height * 3;
    MidStreamMovie movie;
    movie.pictures = ffmpeg_pictures(path);
    movie.count = movie.pictures.size() / bytes;
    movie.flash = brightest_frame(movie.pictures, bytes);
    movie.beep_after_flash = path.extension() == ".avi" ? 0 : read_flash_and_beep(path, bytes).beep_after_flash;
    return movie;
}

void write_mid_stream_h264(const std::filesystem::path& path) {
    const std::filesystem::path whole = path.string() + ".whole.ts", cut = path.string() + ".cut.ts";
    write_recording(whole, "-c:v libx264 -g 50 -c:a aac", 4, 3);
    write_cut(whole, cut);
    run_command("ffmpeg -v error -y -i " + shell_quoted(cut) + " -map 0:v -c copy -copyinkf -f h264 " + shell_quoted(path));
    if (first_video_sample_is_key(path)) fail(path.string() + " starts with a key frame");
}

std::filesystem::path damaged_picture_copy(const std::filesystem::path& movie, double seconds, const std::string& name) {
    const double at = picture_times(movie).at(0) + seconds;
    std::istringstream lines(run_command("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,pos,size "
                                         "-of csv=p=0 " + shell_quoted(movie)));
    std::string bytes = file_bytes(movie);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string time, size, pos;
        if (!std::getline(fields, time, ',') || !std::getline(fields, size, ',') || !std::getline(fields, pos, ',') ||
            time == "N/A" || std::stod(time) < at - 0.001 || std::stoul(size) < 64) {
            continue;
        }
        const std::size_t middle = std::stoul(pos) + std::stoul(size) / 2;
        if (middle + 8 > bytes.size()) fail("no sample to damage in " + movie.string());
        for (std::size_t i = middle - 8; i < middle + 8; ++i) bytes[i] = char(~bytes[i]);
        const std::filesystem::path copy = movie.parent_path() / name;
        std::ofstream(copy, std::ios::binary) << bytes;
        return copy;
    }
    fail("no video sample at " + std::to_string(at) + " s in " + movie.string());
}

}  // namespace fqc::testing
