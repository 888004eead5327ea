#include "testing/cut_points.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "testing/fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace fqc::testing {

namespace {

// A sample of a movie's first video stream as its demuxer reads it.
struct VideoSample {
    double pts = 0;
    std::int64_t pos = -1;
    std::int64_t size = 0;
};

std::vector<VideoSample> video_samples(const std::filesystem::path& movie) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, movie.c_str(), nullptr, nullptr) < 0) throw std::runtime_error("fixture: cannot open " + movie.string());
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(raw, [](AVFormatContext* f) { avformat_close_input(&f); });
    const int index = avformat_find_stream_info(raw, nullptr) >= 0 ? av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    if (index < 0) throw std::runtime_error("fixture: no video in " + movie.string());
    const AVRational tb = raw->streams[index]->time_base;
    std::vector<VideoSample> samples;
    AVPacket* packet = av_packet_alloc();
    while (packet && av_read_frame(raw, packet) >= 0) {
        if (packet->stream_index == index) {
            if (packet->pts == AV_NOPTS_VALUE || packet->pos < 0) throw std::runtime_error("fixture: an unstamped sample in " + movie.string());
            samples.push_back({double(packet->pts) * av_q2d(tb), packet->pos, packet->size});
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return samples;
}

// The smallest step between the samples' times: one frame of a constant-rate stream.
double frame_of(const std::vector<VideoSample>& samples) {
    std::vector<double> times;
    for (const VideoSample& s : samples) times.push_back(s.pts);
    std::sort(times.begin(), times.end());
    double frame = INFINITY;
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i] > times[i - 1]) frame = std::min(frame, times[i] - times[i - 1]);
    }
    return frame;
}

// The pictures of the samples kept, in presentation order, up to the first hole among them.
std::size_t whole_pictures(std::vector<double> kept, double frame) {
    std::sort(kept.begin(), kept.end());
    std::size_t n = kept.empty() ? 0 : 1;
    while (n < kept.size() && kept[n] - kept[n - 1] < 1.5 * frame) ++n;
    return n;
}

std::filesystem::path cut_name(const std::filesystem::path& movie, const std::string& where) {
    return movie.parent_path() / (movie.stem().string() + " " + where + movie.extension().string());
}

}  // namespace

std::vector<CutPoint> cuts_after_samples(const std::filesystem::path& movie, int first, int last) {
    const std::vector<VideoSample> samples = video_samples(movie);
    if (first < 0 || last + 1 >= int(samples.size())) throw std::runtime_error("fixture: no such samples in " + movie.string());
    const double frame = frame_of(samples);
    std::vector<CutPoint> cuts;
    for (int k = first; k <= last; ++k) {
        CutPoint cut;
        cut.name = movie.filename().string() + " cut after sample " + std::to_string(k);
        cut.file = cut_copy(movie, std::size_t(samples[std::size_t(k) + 1].pos), cut_name(movie, "after " + std::to_string(k)).filename().string());
        std::vector<double> kept;
        for (int i = 0; i <= k; ++i) kept.push_back(samples[std::size_t(i)].pts);
        cut.whole_pictures = whole_pictures(kept, frame);
        cut.frame = frame;
        // Samples decoded after it come before it on screen.
        cut.after_reference = samples[std::size_t(k) + 1].pts < samples[std::size_t(k)].pts;
        if (cut.after_reference) cut.name += ", a reference picture";
        cuts.push_back(cut);
    }
    return cuts;
}

CutPoint cut_at_fraction(const std::filesystem::path& movie, double fraction) {
    const std::vector<VideoSample> samples = video_samples(movie);
    const std::size_t bytes = std::size_t(double(std::filesystem::file_size(movie)) * fraction);
    CutPoint cut;
    cut.name = movie.filename().string() + " cut at " + std::to_string(bytes) + " bytes";
    cut.file = cut_copy(movie, bytes, cut_name(movie, "at " + std::to_string(bytes)).filename().string());
    cut.frame = frame_of(samples);
    // The cut's samples that are as large as the movie's, up to the first that is not.
    const std::vector<VideoSample> held = video_samples(cut.file);
    std::vector<double> kept;
    for (std::size_t i = 0; i < held.size() && i < samples.size() && held[i].size == samples[i].size; ++i) kept.push_back(held[i].pts);
    cut.whole_pictures = whole_pictures(kept, cut.frame);
    return cut;
}

CutPoint large_matroska_cut(const std::filesystem::path& dir) {
    const std::filesystem::path movie = dir / "large.mkv";
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine -t 12 -c:v libx264 -b:v 16M "
                "-preset ultrafast -bf 3 -x264-params b-adapt=0 -c:a aac " + shell_quoted(movie));
    if (std::filesystem::file_size(movie) < (20u << 20)) throw std::runtime_error("fixture: " + movie.string() + " is too small");
    return cut_at_fraction(movie, 0.8);
}

const std::vector<CutRecording>& cut_recordings() {
    // The flash and the beep come 1 s in (the 25th picture); the cuts follow them from 1.6 s on.
    // x264 decodes each reference picture before a run of three B-pictures, as it does for most
    // pictures (this one changes too much from frame to frame for it to choose them itself).
#define H264 "-c:v libx264 -pix_fmt yuv420p -x264-params b-adapt=0 "
    static const std::vector<CutRecording> recordings = {
        {{"MPEG-TS, H.264 and AAC", "aac.ts", H264 "-c:a aac"}, 40, 47, 0.6},
        {{"Matroska, H.264 and AAC", "aac.mkv", H264 "-c:a aac"}, 40, 47, 0.6},
        {{"FLV, H.264 and AAC", "aac.flv", H264 "-c:a aac", "25", 44100}, 40, 43, 0.6},
        {{"MP4 with its tables first, H.264 and AAC", "faststart.mp4", H264 "-c:a aac -movflags +faststart"}, 40, 43, 0.6},
    };
#undef H264
    return recordings;
}

std::vector<CutPoint> cut_recording(const std::filesystem::path& dir, const CutRecording& recording) {
    const std::filesystem::path movie = dir / recording.source.file;
    write_flash_and_beep(movie, recording.source);
    std::vector<CutPoint> cuts = cuts_after_samples(movie, recording.first, recording.last);
    if (recording.fraction > 0) cuts.push_back(cut_at_fraction(movie, recording.fraction));
    return cuts;
}

}  // namespace fqc::testing
